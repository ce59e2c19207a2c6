// File locks on Windows: an exclusive byte-range lock on the whole file, whose wait gives way to a stop request.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <chrono>

namespace platform {

namespace {
Result<OwnedFd> open_lock(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open lock " + display(path)));
    return own(h);
}

// The whole range, so that every holder contends for the same bytes; closing the handle releases it.
bool lock_range(HANDLE h, DWORD flags) {
    OVERLAPPED at{};
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}
}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto fd = open_lock(path);
    if (!fd) return std::unexpected(fd.error());
    HANDLE h = to_handle(fd->get());
    if (stop_read_socket.load() == INVALID_SOCKET) {
        if (!lock_range(h, 0)) return std::unexpected(last_error("lock " + display(path)));
        return FileLock(std::move(*fd));
    }
    // A blocking LockFileEx cannot watch the stop socket, so a process that must stop promptly tries and naps.
    for (;;) {
        if (lock_range(h, LOCKFILE_FAIL_IMMEDIATELY)) return FileLock(std::move(*fd));
        if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::unexpected(last_error("lock " + display(path)));
        if (stop_wait(std::chrono::milliseconds(10))) return std::unexpected(stopped_error());
    }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    auto fd = open_lock(path);
    if (!fd) return std::unexpected(fd.error());
    if (lock_range(to_handle(fd->get()), LOCKFILE_FAIL_IMMEDIATELY)) {
        return std::optional<FileLock>(FileLock(std::move(*fd)));
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return std::unexpected(last_error("lock " + display(path)));
}

}  // namespace platform
