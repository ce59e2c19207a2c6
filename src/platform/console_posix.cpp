// The standard streams on POSIX: the console sink's writes, the checked writes that stop on a stop request or a
// deadline without SIGPIPE, and standard input read whole or within bounds.
#include "platform/platform.hpp"
#include "platform/posix_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string>

namespace platform {
namespace {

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

// Without a deadline the write waits for the reader as long as it takes; with one it gives up then (TimedOut).
Result<void> write_stream(int fd, const char* name, std::string_view text,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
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

void write_std(StdStream stream, std::string_view text) {
    write_fd(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO, text);
}

Result<void> write_std_checked(StdStream stream, std::string_view text,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (stream == StdStream::Out) return write_stream(STDOUT_FILENO, "standard output", text, deadline);
    return write_stream(STDERR_FILENO, "standard error", text, deadline);
}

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

Result<std::size_t> read_stdin_some(char* buffer, std::size_t size) {
    for (;;) {
        // Waits with the stop pipe, so that a stop request ends a reader idle on a quiet pipe.
        short revents = 0;
        int ready = poll_or_stop(STDIN_FILENO, POLLIN, -1, &revents);
        if (ready == -2) return std::unexpected(Error{"stopped", ErrorKind::Stopped});
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("poll standard input", errno));
        }
        ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno_error("read standard input", errno));
    }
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

}  // namespace platform
