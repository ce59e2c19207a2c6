// Stop requests on POSIX: SIGTERM and SIGINT become a flag and a byte in a pipe that every wait of this layer
// polls, and a write to a reader that went away becomes an error instead of SIGPIPE.
#include "platform/platform.hpp"
#include "platform/posix_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace platform {

// Stop requests. The handler sets the flag and writes a byte into a pipe that nobody reads, so every wait that
// polls the pipe's read end returns at once, also one that only begins after the signal came: checking a flag
// and then blocking would lose a signal that lands in between.
std::atomic<bool> stop_flag{false};
std::atomic<int> stop_read_fd{-1};

namespace {

std::atomic<int> stop_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler uses them");

extern "C" void on_stop_signal(int) {
    int saved = errno;
    stop_flag.store(true);
    int fd = stop_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char byte = 1;
        ssize_t n = ::write(fd, &byte, 1);  // a full pipe is as good: it stays readable
        (void)n;
    }
    errno = saved;
}

}  // namespace

int poll_or_stop(int fd, short events, int timeout_ms, short* revents) {
    if (stop_flag.load()) return -2;
    pollfd p[2] = {{fd, events, 0}, {stop_read_fd.load(std::memory_order_relaxed), POLLIN, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    if (stop_flag.load() || p[1].revents != 0) return -2;
    if (rc < 0) return -1;
    if (revents != nullptr) *revents = p[0].revents;
    return p[0].revents != 0 ? 1 : 0;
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

bool stop_requested() { return stop_flag.load(); }

bool stop_wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int rc = poll_or_stop(-1, 0, remaining_ms(deadline), nullptr);
        if (rc == -2) return true;
        if (rc < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace platform
