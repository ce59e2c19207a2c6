// The test-only child spawner on POSIX: fork and exec with piped standard streams, pumped by poll.
#include "testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "platform/internal.hpp"

extern char** environ;

namespace platform {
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

}  // namespace platform
