// Loopback TCP on POSIX: a listener on 127.0.0.1, connections to it, and reads and writes bounded by a deadline
// that a stop request ends early.
#include "platform/platform.hpp"
#include "platform/posix_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// Waits for the events on fd until the deadline; false when the deadline passed first, Stopped on a stop request.
Result<bool> wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // Repeats only after EINTR. The time left is worked out again from the fixed deadline on each
    // pass, so a run of signals cannot stretch the wait.
    for (;;) {
        int rc = poll_or_stop(fd, events, remaining_ms(deadline), nullptr);
        // Tested before the general failure check because -2 is negative too; the other way round,
        // a stop would be reported as a poll error with an unrelated errno.
        if (rc == -2) return std::unexpected(stopped_error());
        if (rc < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("poll", errno));
        }
        // Any event counts as ready, also POLLERR or POLLHUP that nobody asked for; the caller's
        // next socket call then brings out the actual error.
        return rc > 0;
    }
}

}  // namespace

// Alternates waiting and receiving until the span is full, with one deadline for the whole call.
// For 10 bytes arriving as 4 and 6, got goes 0, 4, 10. An empty span succeeds without touching the
// socket. After an error, out may hold the first part of the data, and the count is not reported.
Result<void> Stream::read_exact(std::span<char> out, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto ready = wait_fd(fd_.get(), POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"read timed out", ErrorKind::TimedOut});
        ssize_t n = ::recv(fd_.get(), out.data() + got, out.size() - got, 0);
        if (n < 0) {
            // A signal can also land in recv itself, after the wait has ended; the flag tells a
            // stop request from any other signal, which is simply retried.
            if (errno == EINTR && stop_flag.load()) return std::unexpected(stopped_error());
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_error("recv", errno));
        }
        // At least one byte was asked for, so zero means the peer closed its sending side before
        // the span was full.
        if (n == 0) return std::unexpected(Error{"failed to fill whole buffer", ErrorKind::InvalidData});
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Sends from the front of the view and drops what the kernel accepted. Success means the kernel
// has all the bytes, not that the peer has read them.
Result<void> Stream::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
        auto ready = wait_fd(fd_.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"write timed out", ErrorKind::TimedOut});
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR && stop_flag.load()) return std::unexpected(stopped_error());
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_error("send", errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Port 0 lets the kernel pick a free port, so callers learn the real one from local_address().
Result<TcpListener> TcpListener::bind_loopback() {
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_error("socket", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // listen runs only if bind succeeded, and a failure of either is reported under the same bind
    // text.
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
    // The port is stored in network byte order: without ntohs, 8080 (0x1F90) would print as 36895
    // (0x901F) on a little-endian machine.
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// False covers a time-out, a stop request, a failed poll and a socket error alike; a caller that
// must tell a stop apart has to ask separately.
bool TcpListener::wait_readable(int timeout_ms) const {
    short revents = 0;
    // poll takes a negative time-out as "wait forever", so -5 becomes 0, a single immediate look.
    int rc = poll_or_stop(fd_.get(), POLLIN, timeout_ms < 0 ? 0 : timeout_ms, &revents);
    return rc > 0 && (revents & POLLIN) != 0 && (revents & (POLLERR | POLLNVAL)) == 0;
}

// The listener is a blocking socket, so with no connection pending this waits without a time
// limit; wait_readable() is the bounded wait to do first.
Result<Stream> TcpListener::accept() const {
    OwnedFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return std::unexpected(errno_error("accept", errno));
    return Stream(std::move(fd));
}

Result<Stream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    OwnedFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned) return std::unexpected(errno_error("socket", errno));
    // The plain number stays usable below after ownership moves into stream, which closes the
    // socket on every early return.
    int fd = owned.get();
    Stream stream(std::move(owned));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS means the non-blocking connect is still under way; any other error is final.
        if (errno != EINPROGRESS) return std::unexpected(errno_error("connect", errno));
        auto ready = wait_fd(fd, POLLOUT, std::chrono::steady_clock::now() + timeout);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"connect timed out", ErrorKind::TimedOut});
        // Writable only says that the attempt has ended. SO_ERROR holds its outcome, such as
        // ECONNREFUSED when nothing listens on the port, and errno is not set by it.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(errno_error("connect", err));
    }
    return stream;
}

}  // namespace platform
