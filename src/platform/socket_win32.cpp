// Loopback TCP on Windows (Winsock, started on first use): a listener on 127.0.0.1, connections to it, and reads
// and writes bounded by a deadline that a stop request ends early.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>

namespace platform {

// Stays false when WSAStartup fails; new_socket() and the set-up of the stop socket pair check it
// before they create a socket.
std::atomic<bool> winsock_started{false};

// Callers that arrive during the first call wait for it to finish, so the flag can be read right
// after this returns. A failed start is not tried again, since call_once counts the normal return
// as done.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) == 0) winsock_started = true;
    });
}

namespace {

// Waits for the events on a socket until the deadline; false when the deadline passed first, Stopped on a
// stop request.
Result<bool> wait_socket(SOCKET s, short events, std::chrono::steady_clock::time_point deadline) {
    // One wait is enough, without the EINTR loop of the POSIX version: a stop request arrives
    // through the polled stop socket or the flag.
    int rc = poll_or_stop(s, events, remaining_ms(deadline), nullptr);
    if (rc == -2) return std::unexpected(stopped_error());
    if (rc == -1) return std::unexpected(last_wsa_error("WSAPoll"));
    // Any event counts, also an error or hang-up; the recv or send that follows reports what
    // happened.
    return rc > 0;
}

}  // namespace

// Fills the span from as many receives as it takes, all under one deadline. An empty span succeeds
// at once; after an error, the bytes received so far remain in out without a count.
Result<void> Stream::read_exact(std::span<char> out, std::chrono::steady_clock::time_point deadline) {
    SOCKET s = to_socket(fd_.get());
    std::size_t got = 0;
    while (got < out.size()) {
        auto ready = wait_socket(s, POLLRDNORM, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"read timed out", ErrorKind::TimedOut});
        // recv takes an int length. With 3 GiB missing (3221225472 bytes), the first call asks for
        // at most 2147483647, and later calls fetch the rest; a plain cast would turn the length
        // negative.
        int want = static_cast<int>(std::min<std::size_t>(out.size() - got, INT_MAX));
        int n = ::recv(s, out.data() + got, want, 0);
        if (n == SOCKET_ERROR) {
            // The readiness was gone by the time of the call; going round again waits anew and
            // checks the stop flag and the deadline.
            if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return std::unexpected(last_wsa_error("recv"));
        }
        // want is at least 1 here, so zero is the peer's orderly close, too early for the caller.
        if (n == 0) return std::unexpected(Error{"failed to fill whole buffer", ErrorKind::InvalidData});
        got += static_cast<std::size_t>(n);
    }
    return {};
}

// Success means that Winsock has accepted every byte, not that the peer has read them. After an
// error, part of the data may already be on its way.
Result<void> Stream::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    SOCKET s = to_socket(fd_.get());
    while (!bytes.empty()) {
        auto ready = wait_socket(s, POLLWRNORM, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"write timed out", ErrorKind::TimedOut});
        int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        int n = ::send(s, bytes.data(), want, 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return std::unexpected(last_wsa_error("send"));
        }
        // send may take less than it was offered: if 4 of 10 bytes go out, the next pass offers
        // the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {
// Both the listener and the outgoing connections get their socket here, so neither has to start
// Winsock itself.
Result<OwnedFd> new_socket() {
    start_winsock();
    if (!winsock_started) return std::unexpected(Error{"WSAStartup failed"});
    // The flag makes the socket non-inheritable from its creation, leaving no moment in which a
    // child started by another thread could pick it up.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(last_wsa_error("socket"));
    return OwnedFd(socket_to_fd(s));
}

// Address and port go in network byte order. Port 0 is for bind only, where it asks the system for
// a free port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}
}  // namespace

Result<TcpListener> TcpListener::bind_loopback() {
    auto fd = new_socket();
    if (!fd) return std::unexpected(fd.error());
    SOCKET s = to_socket(fd->get());
    // No other socket may bind our port while we hold it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // The exclusive option above must be set before bind to have an effect.
    sockaddr_in addr = loopback(0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
        // The error code is read before fd goes out of scope, because closing the socket could
        // replace it.
        return std::unexpected(last_wsa_error("bind 127.0.0.1:0"));
    }
    return TcpListener(std::move(*fd));
}

Result<std::string> TcpListener::local_address() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(to_socket(fd_.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(last_wsa_error("getsockname"));
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// A negative time-out becomes 0, since WSAPoll would wait forever on it. A time-out, a stop
// request and an error all give false.
bool TcpListener::wait_readable(int timeout_ms) const {
    short revents = 0;
    int rc = poll_or_stop(to_socket(fd_.get()), POLLRDNORM, std::max(timeout_ms, 0), &revents);
    return rc > 0 && (revents & POLLRDNORM) != 0 && (revents & (POLLERR | POLLNVAL)) == 0;
}

// Has no deadline and does not watch for a stop request, so wait_readable() should come first.
Result<Stream> TcpListener::accept() const {
    SOCKET s = ::accept(to_socket(fd_.get()), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::unexpected(last_wsa_error("accept"));
    OwnedFd fd(socket_to_fd(s));
    // An accepted socket takes over the listener's inheritability; children must not get it.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return Stream(std::move(fd));
}

// The socket is made non-blocking so that connect returns at once and the timeout can bound the
// wait; it stays so in the returned stream, whose reads and writes therefore handle
// WSAEWOULDBLOCK.
Result<Stream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto owned = new_socket();
    if (!owned) return std::unexpected(owned.error());
    SOCKET s = to_socket(owned->get());
    Stream stream(std::move(*owned));
    u_long nonblocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return std::unexpected(last_wsa_error("ioctlsocket"));
    sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // WSAEWOULDBLOCK plays the part that EINPROGRESS has on POSIX: the attempt goes on in the
        // background.
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_wsa_error("connect"));
        auto ready = wait_socket(s, POLLWRNORM, std::chrono::steady_clock::now() + timeout);
        if (!ready) return std::unexpected(ready.error());
        // Looked at before the time-out: on some Windows releases WSAPoll does not report a failed
        // connect, so a refused connection can look like an expired wait, and SO_ERROR still gives
        // the real reason.
        int err = 0;
        int len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0) return std::unexpected(win_error("connect", static_cast<DWORD>(err)));
        if (!*ready) return std::unexpected(Error{"connect timed out", ErrorKind::TimedOut});
    }
    return stream;
}

}  // namespace platform
