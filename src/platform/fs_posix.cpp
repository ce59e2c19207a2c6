// Files and directories on POSIX: metadata, reads, plain and replacing writes, renames and temporary directories.
// Every errno becomes a platform::Error here.
#include "platform/platform.hpp"
#include "platform/internal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <system_error>

namespace platform {
namespace {

FileTime from_timespec(std::int64_t sec, std::uint32_t nsec) {
    return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
}

}  // namespace

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

Result<void> create_dirs_private(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (part == partial.root_path() || part.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st{};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) return std::unexpected(errno_error("create directory " + partial.string(), ENOTDIR));
        return std::unexpected(errno_error("create directory " + partial.string(), err));
    }
    return {};
}

std::optional<FileTime> creation_time(const std::filesystem::path& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
    if ((sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)) {
        return from_timespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    }
    return from_timespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

std::optional<FileTime> modification_time(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return from_timespec(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

Result<void> set_modification_time(const std::filesystem::path& path, FileTime time) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)}};
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000;
        times[1].tv_sec -= 1;
    }
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        return std::unexpected(errno_error("set the modification time of " + path.string(), errno));
    }
    return {};
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("open " + path.string(), errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error("read " + path.string(), err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; O_NOFOLLOW: a link at the path
    // fails the open (ELOOP) instead of leading elsewhere.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error("open " + path.string(), errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("stat " + path.string(), errno));
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(Error{path.string() + ": not a regular file", ErrorKind::InvalidData});
    }
    // One byte beyond the bound tells a file that is too long from one that just fits.
    std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::string data;
    char buf[4096];
    while (data.size() < limit) {
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("read " + path.string(), errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (data.size() > max_bytes) {
        return std::unexpected(Error{path.string() + ": more than " + std::to_string(max_bytes) + " bytes",
                                     ErrorKind::InvalidData});
    }
    return data;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error("open " + path.string(), errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error("write " + path.string(), err));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(errno_error("close " + path.string(), errno));
    return {};
}

Result<void> copy_file_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(Error{"copy " + source.string() + " to " + target.string() + ": " + ec.message()});
    return {};
}

Result<void> rename_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
        return std::unexpected(errno_error("rename " + source.string() + " to " + target.string(), errno));
    }
    return {};
}

Result<void> flush_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("open " + path.string(), errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_error("fsync " + path.string(), err));
    return {};
}

namespace {

// Writes every byte to the open descriptor, syncs it when asked and closes it; the first failure is reported.
Result<void> finish_write(int fd, const std::filesystem::path& path, std::string_view bytes, bool sync) {
    int err = 0;
    const char* step = "write ";
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err == 0 && sync && ::fsync(fd) != 0) {
        err = errno;
        step = "fsync ";
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
        step = "close ";
    }
    if (err != 0) return std::unexpected(errno_error(step + path.string(), err));
    return {};
}

// Several processes, and threads within one, may replace the same file at once: the pid alone is not unique.
std::string temp_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%d.%016llx%04llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random()), static_cast<unsigned long long>(counter++ & 0xffff));
    return buf;
}

// Fills the temporary just created as `fd` and renames it over `path`; on any failure the temporary is removed.
Result<void> fill_and_rename(int fd, const std::filesystem::path& tmp, const std::filesystem::path& path,
                             std::string_view bytes, bool executable) {
    // Set on the descriptor, not at creation: the umask would take bits away.
    if (executable && ::fchmod(fd, 0755) != 0) {
        int err = errno;
        ::close(fd);
        (void)::unlink(tmp.c_str());
        return std::unexpected(errno_error("chmod " + tmp.string(), err));
    }
    if (auto written = finish_write(fd, tmp, bytes, true); !written) {
        (void)::unlink(tmp.c_str());
        return written;
    }
    // rename() replaces the directory entry itself: a link at `path` is replaced and its target left alone.
    // The directory is not synced; after a crash the file is the old one or the new one, either of them whole.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        (void)::unlink(tmp.c_str());
        return std::unexpected(errno_error("rename " + tmp.string() + " to " + path.string(), err));
    }
    return {};
}

// Exclusive and without following links: never reuse, or write through, whatever is already there.
int create_temp(const std::filesystem::path& tmp) {
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWrite& how) {
    if (!names_a_file(path)) return std::unexpected(errno_error("replace " + path.string(), EISDIR));
    if (!how.temp.empty()) {
        if (!names_a_file(how.temp)) return std::unexpected(errno_error("create " + how.temp.string(), EISDIR));
        // A leftover of a writer that died, or a planted link: what cannot be removed makes the create fail.
        (void)::unlink(how.temp.c_str());
        int fd = create_temp(how.temp);
        if (fd < 0) return std::unexpected(errno_error("create " + how.temp.string(), errno));
        return fill_and_rename(fd, how.temp, path, bytes, how.executable);
    }
    for (int attempt = 0;; ++attempt) {
        auto tmp = path.parent_path() / ("." + path.filename().string() + temp_suffix());
        int fd = create_temp(tmp);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return std::unexpected(errno_error("create " + tmp.string(), errno));
        }
        return fill_and_rename(fd, tmp, path, bytes, how.executable);
    }
}

namespace {

// The whole content of a regular file; a FIFO or a device is refused without waiting on it.
Result<std::string> read_regular(const std::filesystem::path& path) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error("open " + path.string(), errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("stat " + path.string(), errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error{path.string() + ": not a regular file", ErrorKind::InvalidData});
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("read " + path.string(), errno));
        }
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<bool> replace_user_file(const std::filesystem::path& path, std::string_view expected, std::string_view bytes) {
    // realpath resolves every link on the way, those in the directories too: the temporary is made in the directory
    // that really holds the file, and the rename replaces the file, not the user's link to it.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(errno_error("resolve " + path.string(), errno));
    const std::filesystem::path target(real.get());
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno_error("stat " + target.string(), errno));
    auto current = read_regular(target);
    if (!current) return std::unexpected(current.error());
    if (*current != expected) return false;

    const auto tmp = target.parent_path() / ("." + target.filename().string() + temp_suffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error("create " + tmp.string(), errno));
    auto discard = [&](Error e) -> Result<bool> {
        (void)::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    // The owner first: changing it clears set-id bits, which the mode then puts back. A file we cannot give its
    // owner (someone else's, writable through a group) is not replaced at all.
    struct stat made{};
    if (::fstat(fd, &made) != 0 ||
        ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0) ||
        ::fchmod(fd, st.st_mode & 07777) != 0) {
        int err = errno;
        ::close(fd);
        return discard(errno_error("keep the owner and mode of " + target.string(), err));
    }
    if (auto written = finish_write(fd, tmp, bytes, true); !written) return discard(written.error());

    // Read again at the last moment: a save the user made while the new content was written wins.
    auto now = read_regular(target);
    if (!now) return discard(now.error());
    if (*now != expected) {
        (void)::unlink(tmp.c_str());
        return false;
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return discard(errno_error("replace " + target.string(), errno));
        // A file system that cannot exchange: the check just made is the last word.
        if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(errno_error("replace " + target.string(), errno));
        return true;
    }
    // The exchange left what it displaced at the temporary's name. Anything but the content read above is a save
    // that landed between that check and the exchange: it goes back.
    auto displaced = read_regular(tmp);
    if (displaced && *displaced == expected) {
        (void)::unlink(tmp.c_str());
        return true;
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        return std::unexpected(errno_error("put back the save made meanwhile, left at " + tmp.string(), errno));
    }
    // Only our own file is deleted: should yet another save have come in, it stays at the temporary's name.
    struct stat back{};
    if (::lstat(tmp.c_str(), &back) == 0 && back.st_dev == made.st_dev && back.st_ino == made.st_ino) {
        (void)::unlink(tmp.c_str());
    }
    return false;
}

Result<void> append_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error("open " + path.string(), errno));
    return finish_write(fd, path, bytes, false);
}

Result<void> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error("open " + path.string(), errno));
    return finish_write(fd, path, bytes, false);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool open_files_can_be_renamed() { return true; }

namespace {

// 0 or the errno of a rename that must not replace an existing target.
int rename_exclusive(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: look first. Only our own unique names come this way.
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) return EEXIST;
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// Length of the well-formed UTF-8 sequence at s[i], or the length of its longest ill-formed prefix as a negative
// number (at least one byte), so that each maximal ill-formed part becomes one replacement character.
int utf8_step(const unsigned char* s, std::size_t n, std::size_t i) {
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        if (i + static_cast<std::size_t>(k) >= n) return -k;
        unsigned char b = s[i + static_cast<std::size_t>(k)];
        if (b < lo || b > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

Result<void> rename_noreplace(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (int err = rename_exclusive(source, target); err != 0) {
        return std::unexpected(errno_error("rename " + source.string() + " to " + target.string(), err));
    }
    return {};
}

Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view stem) {
    std::string unique = std::string(stem) + "-" + std::to_string(::getpid()) + "-" + epoch_nanos_decimal().value_or("0");
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto target = path.parent_path() / (attempt == 0 ? unique : unique + "-" + std::to_string(attempt));
        int err = rename_exclusive(path, target);
        if (err == 0) return target;
        if (err != EEXIST && err != ENOTEMPTY) {
            return std::unexpected(errno_error("rename " + path.string() + " aside", err));
        }
    }
    return std::unexpected(Error{"rename " + path.string() + " aside: no free name"});
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(errno_error("create " + path.string(), errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("write " + path.string(), errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Once fsync succeeded the bytes are on disk; the close that follows cannot lose them.
    if (::fsync(fd.get()) != 0) return std::unexpected(errno_error("fsync " + path.string(), errno));
    return {};
}

std::string path_text_lossy(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        int step = utf8_step(s, raw.size(), i);
        if (step > 0) {
            out.append(raw, i, static_cast<std::size_t>(step));
            i += static_cast<std::size_t>(step);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-step);
        }
    }
    return out;
}

const std::filesystem::path& temp_dir() {
    static const std::filesystem::path dir = [] {
        const char* t = std::getenv("TMPDIR");
        if (t != nullptr && *t != '\0') return std::filesystem::path(t);
        return std::filesystem::path("/tmp");
    }();
    return dir;
}

Result<std::filesystem::path> make_unique_temp_dir(std::string_view prefix) {
    std::string tmpl = (temp_dir() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(errno_error("mkdtemp " + tmpl, errno));
    return std::filesystem::path(tmpl);
}

bool zero_file_in_place(int fd, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return false;
    }
    static const char kZeros[16384] = {};
    for (off_t at = 0; at < st.st_size;) {
        auto n = static_cast<std::size_t>(std::min<off_t>(sizeof kZeros, st.st_size - at));
        auto written = ::pwrite(fd, kZeros, n, at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
    }
    return true;
}

}  // namespace platform
