// POSIX implementation of the platform seam (Linux). Every errno is turned into a platform::Error here.
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <span>
#include <sstream>
#include <mutex>
#include <random>
#include <utility>

extern char** environ;

namespace platform {
namespace {

__extension__ using u128 = unsigned __int128;

std::mutex console_mutex;
thread_local std::string* capture = nullptr;

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void emit(int fd, std::string_view text) {
    if (capture != nullptr) {
        capture->append(text);
        return;
    }
    std::lock_guard lock(console_mutex);
    write_fd(fd, text);
}

FileTime from_timespec(std::int64_t sec, std::uint32_t nsec) {
    return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
}

// Stop requests. The handler sets the flag and writes a byte into a pipe that nobody reads, so every wait that
// polls the pipe's read end returns at once, also one that only begins after the signal came: checking a flag
// and then blocking would lose a signal that lands in between.
volatile std::sig_atomic_t stop_flag = 0;
std::atomic<int> stop_read_fd{-1};
std::atomic<int> stop_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

extern "C" void on_stop_signal(int) {
    int saved = errno;
    stop_flag = 1;
    int fd = stop_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        ssize_t n = ::write(fd, &byte, 1);  // a full pipe is as good: it stays readable
        (void)n;
    }
    errno = saved;
}

Error stopped_error() { return Error{"stopped by signal", ErrorKind::Stopped}; }

// poll() on one descriptor and the stop pipe: 1 when fd has an event, 0 on time-out, -1 (errno set) on failure,
// -2 when a stop was requested.
int poll_or_stop(int fd, short events, int timeout_ms, short* revents) {
    if (stop_flag != 0) return -2;
    pollfd p[2] = {{fd, events, 0}, {stop_read_fd.load(std::memory_order_relaxed), POLLIN, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    if (stop_flag != 0 || p[1].revents != 0) return -2;
    if (rc < 0) return -1;
    if (revents != nullptr) *revents = p[0].revents;
    return p[0].revents != 0 ? 1 : 0;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the events on fd until the deadline; false when the deadline passed first, Stopped on a stop request.
Result<bool> wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int rc = poll_or_stop(fd, events, remaining_ms(deadline), nullptr);
        if (rc == -2) return std::unexpected(stopped_error());
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("poll", errno));
        }
        return rc > 0;
    }
}

}  // namespace

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Error errno_error(std::string_view context, int err) {
    Error e{std::string(context) + ": " + std::strerror(err), ErrorKind::Other, std::strerror(err)};
    if (err == ENOENT) e.kind = ErrorKind::NotFound;
    if (err == ETIMEDOUT) e.kind = ErrorKind::TimedOut;
    return e;
}

void stop(std::string message) { throw Stop(std::move(message)); }

void err_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit(STDERR_FILENO, text);
}

void out_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit(STDOUT_FILENO, text);
}

void out_text(std::string_view text) { emit(STDOUT_FILENO, text); }
void err_text(std::string_view text) { emit(STDERR_FILENO, text); }

namespace {

// Without a deadline the write waits for the reader as long as it takes; with one it gives up then (TimedOut).
Result<void> write_stream(int fd, const char* name, std::string_view text,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    if (capture != nullptr) {
        capture->append(text);
        return {};
    }
    std::lock_guard lock(console_mutex);
    // A reader that went away must be an error we can report, not a SIGPIPE death: block the signal for this
    // thread while writing and take away the one our write raised.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending_before;
    sigpending(&pending_before);
    bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    Result<void> result;
    int failed = 0;
    while (!text.empty()) {
        // Wait for room first, then write no more than a pipe takes at once, so that neither a stop request nor
        // the deadline is ever stuck behind a reader that stopped reading. (The descriptor is shared, so it is
        // not made non-blocking.)
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            result = std::unexpected(Error{std::string("write ") + name + ": the reader did not take it in time",
                                           ErrorKind::TimedOut});
            break;
        }
        short revents = 0;
        int rc = poll_or_stop(fd, POLLOUT, deadline ? remaining_ms(*deadline) : -1, &revents);
        if (rc == -2) {
            result = std::unexpected(stopped_error());
            break;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (revents & POLLNVAL) != 0) {
            failed = rc < 0 ? errno : EBADF;
            break;
        }
        if (rc == 0) continue;  // no room before the deadline: the check above ends it
        ssize_t n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            failed = errno;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failed != 0) result = std::unexpected(errno_error(std::string("write ") + name, failed));
    if (failed == EPIPE && !was_pending) {
        timespec zero{};
        ::sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

void reserve_standard_streams() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDONLY);  // the lowest free number: this one
        if (opened != -1 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

Result<void> write_stdout(std::string_view text) { return write_stream(STDOUT_FILENO, "standard output", text); }
Result<void> write_stderr(std::string_view text) { return write_stream(STDERR_FILENO, "standard error", text); }
Result<void> write_stdout(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    return write_stream(STDOUT_FILENO, "standard output", text, deadline);
}

std::string* set_thread_capture(std::string* buffer) {
    std::string* previous = capture;
    capture = buffer;
    return previous;
}

// ---- environment ----

std::optional<std::string> env_raw(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_utf8(const std::string& name) {
    auto value = env_raw(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

void env_set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    if (name == "TZ") ::tzset();
}

void env_remove(const std::string& name) {
    ::unsetenv(name.c_str());
    if (name == "TZ") ::tzset();
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::filesystem::path> user_data_dir() {
    if (auto xdg = env_utf8("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg);
    }
    if (auto home = env_utf8("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
    return std::nullopt;
}

std::string home_hint() {
    return "no home directory: set KIV_HOME, or XDG_DATA_HOME (an absolute path) or HOME";
}

bool is_printable_spacing(std::uint32_t cp) {
    // Zero-width in the C library but printable letters (Hangul jamo vowels and finals).
    constexpr std::pair<std::uint32_t, std::uint32_t> kWideZeroButPrintable[] = {{0x1160, 0x11FF}, {0xD7B0, 0xD7FF}};
    // Character classes come from the C.UTF-8 locale, applied to this thread only.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return cp >= 0x20 && cp != 0x7F;
    locale_t previous = uselocale(utf8);
    auto wc = static_cast<wchar_t>(cp);
    bool printable = std::iswprint(static_cast<wint_t>(wc)) != 0;
    int width = ::wcwidth(wc);
    uselocale(previous);
    if (!printable) return false;
    // Combining marks have width 0.
    if (width != 0) return true;
    return std::any_of(std::begin(kWideZeroButPrintable), std::end(kWideZeroButPrintable),
                       [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

// ---- files ----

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

Result<std::string> read_text(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (!data) return data;
    if (!is_valid_utf8(*data)) {
        return std::unexpected(Error{"stream did not contain valid UTF-8", ErrorKind::InvalidData});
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

bool names_a_file(const std::filesystem::path& path) {
    auto name = path.filename();
    return !(name.empty() || name == "." || name == "..");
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

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, AtomicWrite{});
}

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

Result<std::string> read_stdin() {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("read standard input", errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(data)) {
        return std::unexpected(Error{"stream did not contain valid UTF-8", ErrorKind::InvalidData});
    }
    return data;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<std::string> read_stdin_bounded(std::size_t max_bytes, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    char buf[16384];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::unexpected(Error{"standard input: no end of input in time", ErrorKind::TimedOut});
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("poll standard input", errno));
        }
        if (ready == 0) continue;
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_error("read standard input", errno));
        }
        if (n == 0) return data;
        if (data.size() + static_cast<std::size_t>(n) > max_bytes) {
            return std::unexpected(Error{"standard input: more than " + std::to_string(max_bytes) + " bytes",
                                         ErrorKind::InvalidData});
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
}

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


// ---- processes ----

std::string_view system_name() { return "linux"; }

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::vector<std::filesystem::path> executable_search_path() {
    std::vector<std::filesystem::path> dirs;
    auto value = env_raw("PATH");
    if (!value) return dirs;
    std::string_view rest = *value;
    for (;;) {
        auto end = rest.find(':');
        if (auto part = rest.substr(0, end); !part.empty()) dirs.emplace_back(std::string(part));
        if (end == std::string_view::npos) return dirs;
        rest.remove_prefix(end + 1);
    }
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> user_home() {
    auto home = env_utf8("HOME");
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string executable_name(std::string_view stem) { return std::string(stem); }

bool terminate_process(std::uint32_t pid) {
    // kill(-1) would signal every process we own; pid 1 and ourselves are never a perch's process.
    if (pid == 0 || pid == 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == process_id()) return false;
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool process_exists(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

struct Pipe {
    OwnedFd read, write;
};

// Both ends are owned at once, so a later failure closes them.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe", errno));
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

Result<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno_error("fcntl", errno));
    return {};
}

// In a forked child: makes fd the target descriptor, inherited across exec. dup2 onto itself would leave
// close-on-exec set, so that case clears the flag instead.
bool move_onto(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    while (::dup2(fd, target) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

Result<Child> Child::spawn(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return std::unexpected(Error{"spawn: empty argument list"});
    // Build argv and envp before forking: after fork only async-signal-safe calls are allowed.
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool overridden = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const auto& kv) { return kv.first == name; });
        if (!overridden) env_store.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) env_store.push_back(name + "=" + *value);
    }
    std::vector<char*> envp, args;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store(argv);
    for (auto& a : arg_store) args.push_back(a.data());
    args.push_back(nullptr);
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;

    // A child that exits before reading its input must not take us down with SIGPIPE; EPIPE is enough.
    ignore_broken_pipes();

    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    // The child reports a failed exec here; a successful exec closes the pipe. Made after the other three, so
    // that even with our standard streams closed it cannot sit on a descriptor the child's dup2 replaces.
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    // Only our ends wait for nobody; the child sees ordinary blocking pipes.
    for (int fd : {in->write.get(), out->read.get(), err->read.get()}) {
        if (auto set = set_nonblocking(fd); !set) return std::unexpected(set.error());
    }
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno_error("fork", errno));
    if (pid == 0) {
        ::sigaction(SIGPIPE, &default_action, nullptr);  // an ignored signal would stay ignored across exec
        if (move_onto(in->read.get(), STDIN_FILENO) && move_onto(out->write.get(), STDOUT_FILENO) &&
            move_onto(err->write.get(), STDERR_FILENO)) {
            ::execve(args[0], args.data(), envp.data());
        }
        int failure = errno;
        while (::write(report->write.get(), &failure, sizeof failure) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    // Returning only once the exec happened means the child no longer holds copies of our descriptors, and a
    // program that cannot run is the caller's error, not an exit status to guess at. End of file with nothing
    // read is the exec; until then the child holds the write end.
    report->write.reset();
    int failure = 0;
    std::size_t got = 0;
    while (got < sizeof failure) {
        ssize_t n = ::read(report->read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            failure = errno;  // whether it ran cannot be told: it is stopped and the spawn fails
            ::kill(pid, SIGKILL);
            got = sizeof failure;
        }
    }
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errno_error("spawn " + argv[0], got == sizeof failure ? failure : EIO));
    }
    Child child;
    child.pid_.value = pid;
    child.in_fd_ = std::move(in->write);
    child.out_fd_ = std::move(out->read);
    child.err_fd_ = std::move(err->read);
    // The child's ends close with the Pipes here. Input that fits is handed over at once, so a child given a
    // little input sees its end even if nobody pumps.
    child.in_ = options.stdin_text;
    child.feed();
    return child;
}

Child::~Child() {
    if (pid_.value > 0 && !status_) {
        ::kill(pid_.value, SIGKILL);
        int st = 0;
        while (::waitpid(pid_.value, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

void Child::feed() {
    while (in_fd_ && in_pos_ < in_.size()) {
        ssize_t n = ::write(in_fd_.get(), in_.data() + in_pos_, in_.size() - in_pos_);
        if (n > 0) {
            in_pos_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            break;  // EPIPE: the child closed its input or is gone; the rest has no reader
        }
    }
    // All written, or nobody to read the rest: closing the pipe is the child's end of input.
    in_fd_.reset();
    in_.clear();
    in_.shrink_to_fit();
    in_pos_ = 0;
}

Child::Pumped Child::pump(int timeout_ms) {
    pollfd fds[3];
    nfds_t n = 0;
    if (in_fd_) fds[n++] = {in_fd_.get(), POLLOUT, 0};
    if (out_fd_) fds[n++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_) fds[n++] = {err_fd_.get(), POLLIN, 0};
    if (n == 0) return Pumped::Closed;
    // An interrupted poll is a quiet round; the callers loop until their own deadline.
    if (::poll(fds, n, timeout_ms) <= 0) return Pumped::Quiet;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in_fd_.get()) {
            feed();
            continue;
        }
        OwnedFd& fd = fds[i].fd == out_fd_.get() ? out_fd_ : err_fd_;
        std::string& into = fds[i].fd == out_fd_.get() ? out_ : err_;
        // One read per round, so a child that writes without pause cannot keep us from the deadline.
        char buf[65536];
        ssize_t r;
        do {
            r = ::read(fd.get(), buf, sizeof buf);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            into.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            fd.reset();  // end of file, or an error no retry mends
        }
    }
    return in_fd_ || out_fd_ || err_fd_ ? Pumped::Moved : Pumped::Closed;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int st = 0;
        pid_t done = ::waitpid(pid_.value, &st, WNOHANG);
        if (done == pid_.value) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // The exit is noticed by asking every 10 ms; meanwhile the pipes keep moving.
        if (pump(std::min(10, remaining_ms(deadline))) == Pumped::Closed) ::usleep(10000);
    }
    // Collect what is still in the pipes: until they close, or stay quiet for 100 ms, since a grandchild may
    // hold them open; one that writes without end is cut off a second after the deadline at the latest.
    auto collect_until = std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::seconds(1);
    while (pump(100) == Pumped::Moved && std::chrono::steady_clock::now() < collect_until) {
    }
    return status_;
}

bool Child::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
        // Once stdout has closed, the needle can no longer appear.
        if (!out_fd_ || std::chrono::steady_clock::now() >= deadline) return false;
        pump(remaining_ms(deadline));
    }
    return true;
}

void Child::send_terminate() {
    if (pid_.value > 0 && !status_) ::kill(pid_.value, SIGTERM);
}

void Child::send_kill() {
    if (pid_.value > 0 && !status_) ::kill(pid_.value, SIGKILL);
}

std::optional<FileTime> process_start_time(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and ')'; the fields after the last ')' are plain numbers.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 22 (starttime) is the 20th after the name: state is field 3.
    for (int i = 0; i < 20; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    unsigned long long ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    // starttime counts clock ticks since boot on the boot-time clock; the boot instant on the wall clock is the
    // difference of the two clocks read now (finer than the whole second /proc/stat's btime gives).
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    auto booted = std::chrono::seconds(real.tv_sec - boot.tv_sec) + std::chrono::nanoseconds(real.tv_nsec - boot.tv_nsec);
    // Whole seconds and the remaining ticks apart, so that the nanoseconds cannot overflow.
    auto per_second = static_cast<unsigned long long>(hz);
    auto since_boot = std::chrono::seconds(ticks / per_second) +
                      std::chrono::nanoseconds((ticks % per_second) * 1000000000ULL / per_second);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(booted + since_boot));
}

namespace {

constexpr unsigned char kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbering

// Asks the kernel's TCP socket diagnostics about 127.0.0.1:port: by that address (dump false), or for every
// IPv4 listener on the port (dump true).
bool diag_ask(int fd, std::uint16_t port, bool dump) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1U << kTcpListen;
    query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_sport = htons(port);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return ::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query);
}

// The kernel's next answer, its body in `body`. The kernel handles a request within send (a dump goes on within
// each read), so an answer is always there already: a sender never waits on it. Empty when none is.
std::optional<nlmsghdr> diag_answer(int fd, std::span<char> buffer, std::span<const char>& body) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    nlmsghdr header;
    if (n < static_cast<ssize_t>(sizeof header)) return std::nullopt;
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > static_cast<std::size_t>(n)) return std::nullopt;
    body = std::span<const char>(buffer.data() + sizeof header, header.nlmsg_len - sizeof header);
    return header;
}

// The listening socket that a connection to 127.0.0.1:port reaches, as the kernel's socket diagnostics name it:
// the kernel's own lookup, so a dual-stack IPv6 listener counts and a wildcard one yields to an exact binding.
// "" when nothing listens there; empty when the kernel does not answer.
std::optional<std::string> diag_listener(std::uint16_t port) {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0 || !diag_ask(fd.get(), port, false)) return std::nullopt;
    alignas(nlmsghdr) char buffer[4096];
    std::span<const char> body;
    auto header = diag_answer(fd.get(), buffer, body);
    if (!header) return std::nullopt;
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && body.size() >= sizeof(inet_diag_msg)) {
        inet_diag_msg row;
        std::memcpy(&row, body.data(), sizeof row);
        // Asked by address and port, the kernel could answer with a connection's socket; only a listener counts.
        if (row.idiag_state != kTcpListen || ntohs(row.id.idiag_sport) != port) return std::nullopt;
        return "socket:[" + std::to_string(row.idiag_inode) + "]";
    }
    nlmsgerr error;
    if (header->nlmsg_type != NLMSG_ERROR || body.size() < sizeof error) return std::nullopt;
    std::memcpy(&error, body.data(), sizeof error);
    if (error.error != -ENOENT) return std::nullopt;
    // ENOENT is also the answer of a kernel without TCP diagnostics. A dump of the port's listeners that ends
    // without one tells the two apart, and walks only the listening table.
    if (!diag_ask(fd.get(), port, true)) return std::nullopt;
    header = diag_answer(fd.get(), buffer, body);
    if (!header || header->nlmsg_type != NLMSG_DONE) return std::nullopt;
    return "";
}

// The sockets listening on `port` that a connection to 127.0.0.1 can reach, named as /proc/PID/fd links name
// them; empty when the kernel cannot say. The kernel's lookup comes first: /proc/net/tcp formats every bucket
// of the established table, about 2 ms of CPU even when it is nearly empty. The tables remain for a kernel that
// does not answer; there every listener bound to 127.0.0.1 or to any address counts, over IPv4 or (dual-stack)
// IPv6.
std::optional<std::vector<std::string>> listening_sockets(std::uint16_t port) {
    if (auto found = diag_listener(port)) {
        return found->empty() ? std::vector<std::string>{} : std::vector<std::string>{std::move(*found)};
    }
    std::vector<std::string> sockets;
    bool read_any = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) continue;
        read_any = true;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            std::istringstream cols(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
                continue;
            }
            auto colon = local.find(':');
            if (state != "0A" || colon == std::string::npos) continue;
            unsigned local_port = 0;
            auto digits = std::string_view(local).substr(colon + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), local_port, 16);
            if (ec != std::errc{} || local_port != port) continue;
            auto host = local.substr(0, colon);
            bool reachable = host == "0100007F" || host == "00000000" || host == std::string(32, '0') ||
                             host == "0000000000000000FFFF00000100007F";
            if (reachable) sockets.push_back("socket:[" + inode + "]");
        }
    }
    if (!read_any) return std::nullopt;
    return sockets;
}

}  // namespace

std::optional<bool> process_listens_on(std::uint32_t pid, std::uint16_t port) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    auto inodes = listening_sockets(port);
    if (!inodes) return std::nullopt;
    if (inodes->empty()) return false;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return false;  // no such process
        return std::nullopt;
    }
    bool owns = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[128];
        std::string link = fd_dir + "/" + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view name(target, static_cast<std::size_t>(n));
        if (std::find(inodes->begin(), inodes->end(), name) != inodes->end()) {
            owns = true;
            break;
        }
    }
    ::closedir(dir);
    return owns;
}

void kill_self() {
    ::kill(::getpid(), SIGKILL);
    std::abort();  // not reached: SIGKILL cannot be caught
}

void ignore_broken_pipes() {
    static std::once_flag ignored;
    std::call_once(ignored, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void install_stop_signals() {
    static std::once_flag made_pipe;
    std::call_once(made_pipe, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // without it, waits still see EINTR
        stop_read_fd.store(fds[0]);
        stop_write_fd.store(fds[1]);
    });
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() must return early
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

bool stop_wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int rc = poll_or_stop(-1, 0, remaining_ms(deadline), nullptr);
        if (rc == -2) return true;
        if (rc < 0 && errno == EINTR) continue;
        return false;
    }
}

// ---- time ----

std::optional<std::string> epoch_nanos_decimal() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    auto nanos = static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos != 0);
    return digits;
}

long local_offset_at(std::int64_t epoch_secs) {
    std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

std::string format_local(std::int64_t epoch_secs, std::string_view pattern) {
    std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return {};
    // strftime has no %:z; expand it from tm_gmtoff first.
    std::string fmt(pattern);
    for (std::size_t pos; (pos = fmt.find("%:z")) != std::string::npos;) {
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
        fmt.replace(pos, 3, buf);
    }
    char out[256];
    std::size_t n = std::strftime(out, sizeof out, fmt.c_str(), &tm);
    return std::string(out, n);
}

// ---- sockets ----

Result<void> Stream::read_exact(std::span<char> out, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto ready = wait_fd(fd_.get(), POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"read timed out", ErrorKind::TimedOut});
        ssize_t n = ::recv(fd_.get(), out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR && stop_flag != 0) return std::unexpected(stopped_error());
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_error("recv", errno));
        }
        if (n == 0) return std::unexpected(Error{"failed to fill whole buffer", ErrorKind::InvalidData});
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> Stream::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        auto ready = wait_fd(fd_.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"write timed out", ErrorKind::TimedOut});
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR && stop_flag != 0) return std::unexpected(stopped_error());
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_error("send", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<TcpListener> TcpListener::bind_loopback() {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_error("socket", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0) {
        return std::unexpected(errno_error("bind 127.0.0.1:0", errno));
    }
    return TcpListener(std::move(fd));
}

Result<std::string> TcpListener::local_address() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(errno_error("getsockname", errno));
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool TcpListener::wait_readable(int timeout_ms) const {
    short revents = 0;
    int rc = poll_or_stop(fd_.get(), POLLIN, timeout_ms < 0 ? 0 : timeout_ms, &revents);
    return rc > 0 && (revents & POLLIN) != 0 && (revents & (POLLERR | POLLNVAL)) == 0;
}

Result<Stream> TcpListener::accept() const {
    OwnedFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return std::unexpected(errno_error("accept", errno));
    return Stream(std::move(fd));
}

Result<Stream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    OwnedFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned) return std::unexpected(errno_error("socket", errno));
    int fd = owned.get();
    Stream stream(std::move(owned));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno_error("connect", errno));
        auto ready = wait_fd(fd, POLLOUT, std::chrono::steady_clock::now() + timeout);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"connect timed out", ErrorKind::TimedOut});
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(errno_error("connect", err));
    }
    return stream;
}

}  // namespace platform
