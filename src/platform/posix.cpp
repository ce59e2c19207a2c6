// POSIX implementation of the platform seam (Linux). Every errno is turned into a platform::Error here.
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <mutex>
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

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for the events on fd until the deadline; false when the deadline passed first.
Result<bool> wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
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

std::optional<std::filesystem::path> home_fallback() {
    if (auto xdg = env_utf8("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
        return std::filesystem::path(*xdg) / "kiv";
    }
    if (auto home = env_utf8("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share" / "kiv";
    }
    return std::nullopt;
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
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(errno_error("lock " + path.string(), errno));
    }
    return FileLock(std::move(fd));
}


// ---- processes ----

std::string_view system_name() { return "linux"; }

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

    // A child that exits before reading its input must not take us down with SIGPIPE; EPIPE is enough.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe", errno));
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe", errno));
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe", errno));
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno_error("fork", errno));
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Child child;
    child.pid_.value = pid;
    child.out_fd_ = OwnedFd(out[0]);
    child.err_fd_ = OwnedFd(err[0]);
    // Standard input is handed over whole at once, so the child never waits on our pumping to see its end.
    OwnedFd in_fd(in[1]);
    std::string_view input = options.stdin_text;
    while (!input.empty()) {
        ssize_t n = ::write(in_fd.get(), input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    return child;
}

Child::~Child() {
    if (pid_.value > 0 && !status_) {
        ::kill(pid_.value, SIGKILL);
        int st = 0;
        ::waitpid(pid_.value, &st, 0);
    }
}

bool Child::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_) fds[n++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_) fds[n++] = {err_fd_.get(), POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        int fd = fds[i].fd;
        char buf[65536];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            (fd == out_fd_.get() ? out_ : err_).append(buf, static_cast<std::size_t>(r));
        } else {
            (fd == out_fd_.get() ? out_fd_ : err_fd_).reset();
        }
    }
    return true;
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
        if (!pump(10)) ::usleep(10000);
    }
    // Collect what is still buffered in the pipes.
    while (out_fd_ || err_fd_) {
        if (!pump(100)) break;
    }
    return status_;
}

bool Child::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!pump(10)) return out_.find(needle) != std::string::npos;
    }
    return true;
}

void Child::send_terminate() {
    if (pid_.value > 0 && !status_) ::kill(pid_.value, SIGTERM);
}

void Child::send_kill() {
    if (pid_.value > 0 && !status_) ::kill(pid_.value, SIGKILL);
}

namespace {
volatile std::sig_atomic_t stop_flag = 0;
extern "C" void on_stop_signal(int) { stop_flag = 1; }
}  // namespace

void install_stop_signals() {
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() must return early
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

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
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    return rc > 0 && (p.revents & POLLIN) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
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
