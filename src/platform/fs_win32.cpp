// Files and directories on Windows: metadata, reads, plain and replacing writes, renames and temporary directories,
// through handles that share delete access so that a rename never waits on a reader.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <vector>

// The flags of FileRenameInfoEx (Windows 10 1607 and later), where the headers do not define them.
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif
// FileRenameInfoEx, which the headers declare only for a Windows 10 target.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

namespace platform {
namespace {

// Seconds and 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDeltaTicks = 116444736000000000LL;

}  // namespace

FileTime from_filetime(const FILETIME& ft) {
    std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                   ft.dwLowDateTime);
    auto since = std::chrono::nanoseconds((ticks - kEpochDeltaTicks) * 100);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(since));
}

bool is_zero(const FILETIME& ft) { return ft.dwHighDateTime == 0 && ft.dwLowDateTime == 0; }

std::optional<BY_HANDLE_FILE_INFORMATION> file_info(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    OwnedFd owned = own(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return info;
}

Result<std::string> read_handle(HANDLE h, const std::string& what) {
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer closed its end
            return std::unexpected(win_error("read " + what, code));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) {
        // Sockets must go through closesocket; SO_TYPE answers only for a socket.
        int type = 0;
        int len = sizeof type;
        if (winsock_started &&
            ::getsockopt(to_socket(fd_), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
            ::closesocket(to_socket(fd_));
        } else {
            ::CloseHandle(to_handle(fd_));
        }
    }
    fd_ = -1;
}

bool exists(const std::filesystem::path& path) { return file_info(path).has_value(); }

Result<void> create_dirs_private(const std::filesystem::path& path) {
    // New directories inherit the access rights of the user's profile, which already keeps others out.
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(Error{"create directory " + display(path) + ": " + ec.message(),
                                     ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound
                                                                                : ErrorKind::Other,
                                     ec.message()});
    }
    return {};
}

std::optional<FileTime> creation_time(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    if (!is_zero(info->ftCreationTime)) return from_filetime(info->ftCreationTime);
    return from_filetime(info->ftLastWriteTime);
}

std::optional<FileTime> modification_time(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    return from_filetime(info->ftLastWriteTime);
}

Result<void> set_modification_time(const std::filesystem::path& path, FileTime time) {
    // Directories open only with the backup-semantics flag.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100 +
                 kEpochDeltaTicks;
    FILETIME written{static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu),
                     static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    if (!::SetFileTime(h, nullptr, nullptr, &written)) {
        return std::unexpected(last_error("set the modification time of " + display(path)));
    }
    return {};
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    return (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    // Sharing delete access lets a writer replace the file by rename while we read the old content.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    return read_handle(h, display(path));
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of what it names, so it can be refused below.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    auto refuse = [&](std::string_view why) {
        return std::unexpected(Error{display(path) + ": " + std::string(why), ErrorKind::InvalidData});
    };
    // A pipe or a device could make a read wait or never end.
    if (::GetFileType(h) != FILE_TYPE_DISK) return refuse("not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error("stat " + display(path)));
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return refuse("not a regular file");
    }
    // One byte beyond the bound tells a file that is too long from one that just fits.
    std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::string data;
    char buf[4096];
    while (data.size() < limit) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
        if (!::ReadFile(h, buf, want, &n, nullptr)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) break;
            return std::unexpected(win_error("read " + display(path), code));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    if (data.size() > max_bytes) return refuse("more than " + std::to_string(max_bytes) + " bytes");
    return data;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // OPEN_ALWAYS and truncating keep the same file, and with it its creation time.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    auto fail = [&](std::string_view what) {
        Error e = last_error(std::string(what) + " " + display(path));
        ::CloseHandle(h);
        return std::unexpected(std::move(e));
    };
    if (!::SetEndOfFile(h)) return fail("truncate");
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail("write");
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(h)) return std::unexpected(last_error("close " + display(path)));
    return {};
}

Result<void> copy_file_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    // std::filesystem::copy_file of MinGW's libstdc++ 12 takes every two files for the same one (no inode
    // numbers) and refuses to overwrite.
    if (!::CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        return std::unexpected(last_error("copy " + display(source) + " to " + display(target)));
    }
    return {};
}

namespace {

// Replaces `target` with `source` through the handle of the source, with POSIX semantics: the name changes
// hands even while a reader has the old target open (NTFS on Windows 10; the flags date from 1607). False with the
// error in GetLastError where the system or file system does not offer it.
bool rename_posix(const std::filesystem::path& source, const std::filesystem::path& target) {
    HANDLE h = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::wstring name = std::filesystem::absolute(target).native();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    BOOL ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
    DWORD code = ::GetLastError();
    if (ok) ::FlushFileBuffers(h);  // the rename itself, where the file system journals it
    ::CloseHandle(h);
    ::SetLastError(code);
    return ok != 0;
}

}  // namespace

Result<void> rename_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    // POSIX semantics where the system has them; else MoveFileExW, which fails for the moment a reader has
    // the target open without sharing delete access (ours always share it). Readers hold files only briefly,
    // so try again for a while before giving up.
    static std::atomic<bool> posix_rename{true};
    if (posix_rename && rename_posix(source, target)) return {};
    if (posix_rename) {
        DWORD code = ::GetLastError();
        // Not offered here (older Windows, FAT, Wine): MoveFileExW from now on.
        if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED ||
            code == ERROR_INVALID_FUNCTION) {
            posix_rename = false;
        }
    }
    // Readers that keep reopening the file leave only short gaps, so the retries follow each other closely.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (unsigned attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        DWORD code = ::GetLastError();
        bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!busy || std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(win_error("rename " + display(source) + " to " + display(target), code));
        }
        ::Sleep(attempt % 8 == 7 ? 1 : 0);
    }
}

bool zero_file_in_place(int, std::uint64_t) { return false; }

Result<void> flush_file(const std::filesystem::path& path) {
    // FlushFileBuffers needs a handle with write access; nothing is written through it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    if (!::FlushFileBuffers(h)) return std::unexpected(last_error("flush " + display(path)));
    return {};
}

namespace {

// Writes every byte to the open handle, flushes it to stable storage when asked and closes it; the first
// failure is reported.
Result<void> finish_write(HANDLE h, const std::filesystem::path& path, std::string_view bytes, bool flush) {
    DWORD code = ERROR_SUCCESS;
    const char* step = "write ";
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            code = ::GetLastError();
            break;
        }
        bytes.remove_prefix(written);
    }
    if (code == ERROR_SUCCESS && flush && !::FlushFileBuffers(h)) {
        code = ::GetLastError();
        step = "flush ";
    }
    if (!::CloseHandle(h) && code == ERROR_SUCCESS) {
        code = ::GetLastError();
        step = "close ";
    }
    if (code != ERROR_SUCCESS) return std::unexpected(win_error(step + display(path), code));
    return {};
}

// Several processes, and threads within one, may replace the same file at once: the pid alone is not unique.
std::string temp_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}() ^ ::GetTickCount64() ^
                                        (static_cast<std::uint64_t>(::GetCurrentThreadId()) << 32)};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%lu.%016llx%04llx.tmp", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(random()), static_cast<unsigned long long>(counter++ & 0xffff));
    return buf;
}

// A new file, created exclusively; a file or link already at the path is an error, and a link is never followed.
HANDLE create_new(const std::filesystem::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool is_exists_error(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// Fills the temporary just created as `h` and renames it over `path`; on any failure the temporary is removed.
Result<void> fill_and_rename(HANDLE h, const std::filesystem::path& tmp, const std::filesystem::path& path,
                             std::string_view bytes) {
    if (auto written = finish_write(h, tmp, bytes, true); !written) {
        ::DeleteFileW(tmp.c_str());
        return written;
    }
    // The rename replaces the directory entry itself: a link at `path` is replaced and its target left alone.
    if (auto renamed = rename_replace(tmp, path); !renamed) {
        ::DeleteFileW(tmp.c_str());
        return renamed;
    }
    return {};
}

}  // namespace

// `how.executable` asks nothing here: Windows runs a file by its name, not by a mode.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWrite& how) {
    if (!names_a_file(path)) return std::unexpected(win_error("replace " + display(path), ERROR_DIRECTORY));
    if (!how.temp.empty()) {
        if (!names_a_file(how.temp)) return std::unexpected(win_error("create " + display(how.temp), ERROR_DIRECTORY));
        // A leftover of a writer that died, or a planted link (deleted as the link): what cannot be deleted makes
        // the create fail.
        ::DeleteFileW(how.temp.c_str());
        HANDLE h = create_new(how.temp);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("create " + display(how.temp)));
        return fill_and_rename(h, how.temp, path, bytes);
    }
    for (int attempt = 0;; ++attempt) {
        auto tmp = path.parent_path() / (L"." + path.filename().native() + to_wide(temp_suffix()));
        HANDLE h = create_new(tmp);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (is_exists_error(code) && attempt < 8) continue;
            return std::unexpected(win_error("create " + display(tmp), code));
        }
        return fill_and_rename(h, tmp, path, bytes);
    }
}

namespace {

// The file a chain of links at `path` ends in: opening the path follows every link, and the handle knows its name.
Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error("stat " + display(path)));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(Error{display(path) + ": not a regular file", ErrorKind::InvalidData});
    }
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::unexpected(last_error("resolve " + display(path)));
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(n);  // n counts the terminating null here
    }
    // "\\?\C:\..." reads as "C:\..." where the drive form says the same; other forms keep the prefix.
    if (name.size() > 6 && name.compare(0, 4, L"\\\\?\\") == 0 && name[5] == L':') name.erase(0, 4);
    return std::filesystem::path(name);
}

}  // namespace

Result<bool> replace_user_file(const std::filesystem::path& path, std::string_view expected, std::string_view bytes) {
    auto target = final_path(path);
    if (!target) return std::unexpected(target.error());
    auto current = read_file(*target);
    if (!current) return std::unexpected(current.error());
    if (*current != expected) return false;

    const std::wstring base = L"." + target->filename().native() + to_wide(temp_suffix());
    const auto tmp = target->parent_path() / base;
    const auto backup = target->parent_path() / (base + L".old");
    HANDLE h = create_new(tmp);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("create " + display(tmp)));
    if (auto written = finish_write(h, tmp, bytes, true); !written) {
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(written.error());
    }
    // Read again at the last moment: a save the user made while the new content was written wins.
    auto now = read_file(*target);
    if (!now || *now != expected) {
        ::DeleteFileW(tmp.c_str());
        if (!now) return std::unexpected(now.error());
        return false;
    }
    // ReplaceFileW gives the new content the replaced file's access list, attributes and creation time, and keeps
    // the replaced file under the backup name, where it can be checked.
    if (!::ReplaceFileW(target->c_str(), tmp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                        nullptr)) {
        DWORD code = ::GetLastError();
        // The replaced file went to the backup name but the new one could not follow: the user's file comes back.
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) ::MoveFileExW(backup.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH);
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(win_error("replace " + display(*target), code));
    }
    // Anything but the content read above is a save that landed between that check and the replacement: it goes back.
    auto displaced = read_file(backup);
    if (displaced && *displaced == expected) {
        ::DeleteFileW(backup.c_str());
        return true;
    }
    if (!::MoveFileExW(backup.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error("put back the save made meanwhile, left at " + display(backup)));
    }
    return false;
}

Result<void> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes) {
    // Opening the reparse point itself: a link at the path is opened as the link and then refused, before
    // anything is truncated; the same file otherwise, and with it its creation time.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        Error e = last_error("open " + display(path));
        ::CloseHandle(h);
        return std::unexpected(std::move(e));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(h);
        return std::unexpected(win_error("open " + display(path), ERROR_CANT_ACCESS_FILE));
    }
    if (!::SetEndOfFile(h)) {
        Error e = last_error("truncate " + display(path));
        ::CloseHandle(h);
        return std::unexpected(std::move(e));
    }
    return finish_write(h, path, bytes, false);
}

Result<void> append_file(const std::filesystem::path& path, std::string_view bytes) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, as O_APPEND does.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    return finish_write(h, path, bytes, false);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    return FileIdentity{info->dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow};
}

bool open_files_can_be_renamed() { return false; }

Result<void> rename_noreplace(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target (file, directory or link) makes the move fail.
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error("rename " + display(source) + " to " + display(target)));
    }
    return {};
}

Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view stem) {
    std::string unique = std::string(stem) + "-" + std::to_string(process_id()) + "-" +
                         epoch_nanos_decimal().value_or("0");
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto target = path.parent_path() / to_wide(attempt == 0 ? unique : unique + "-" + std::to_string(attempt));
        if (::MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return target;
        DWORD code = ::GetLastError();
        if (!is_exists_error(code)) return std::unexpected(win_error("rename " + display(path) + " aside", code));
    }
    return std::unexpected(Error{"rename " + display(path) + " aside: no free name"});
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // New files take the access rights of their directory, which below the user's profile keeps others out.
    HANDLE h = create_new(path);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("create " + display(path)));
    return finish_write(h, path, bytes, true);
}

std::string path_text_lossy(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

const std::filesystem::path& temp_dir() {
    static const std::filesystem::path dir = [] {
        wchar_t buf[MAX_PATH + 2] = {};
        DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        std::wstring text(buf, n);
        // GetTempPathW ends the path with a backslash; keep the root's own.
        while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
        return std::filesystem::path(text);
    }();
    return dir;
}

Result<std::filesystem::path> make_unique_temp_dir(std::string_view prefix) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                                  static_cast<std::uint64_t>(::GetTickCount64())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t r;
        {
            std::lock_guard lock(mutex);
            r = engine();
        }
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
        auto dir = temp_dir() / (std::string(prefix) + std::string(suffix, 6));
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(last_error("create " + display(dir)));
    }
    return std::unexpected(Error{"create a unique directory in " + display(temp_dir()) + ": too many attempts"});
}

}  // namespace platform
