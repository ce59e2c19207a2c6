// Advisory file locks on POSIX (flock), whose wait gives way to a stop request.
#include "platform/platform.hpp"
#include "platform/posix_util.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>

namespace platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_error("open lock " + path.string(), errno));
    if (stop_read_fd.load() < 0) {
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(errno_error("lock " + path.string(), errno));
        }
        return FileLock(std::move(fd));
    }
    // A blocking flock cannot watch the stop pipe, so a process that must stop promptly tries and naps instead.
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_error("lock " + path.string(), errno));
        if (stop_wait(std::chrono::milliseconds(10))) return std::unexpected(stopped_error());
    }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_error("open lock " + path.string(), errno));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        if (errno != EINTR) return std::unexpected(errno_error("lock " + path.string(), errno));
    }
}

}  // namespace platform
