// Which socket listens on a loopback port, told apart from every other open socket.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The identity the system gives the socket listening on 127.0.0.1:port (its inode on Linux): no two open sockets
// share it, so a listener that publishes its own lets a sender know, with one question to the kernel, that the
// socket found there is still that listener's. Empty when nothing listens there or the system cannot say (always
// on Windows, where the owner's pid is asked instead).
std::optional<std::uint64_t> listening_socket_id(std::uint16_t port);

}  // namespace platform
