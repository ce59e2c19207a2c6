// The address file <base>/<id>/.listen-address: "<address> <pid>", then " <socket id>" where the system names its
// sockets, and a line feed; published by a bound listener after its registry row and withdrawn before the row. A
// shortcut for senders; the registry stays the authority.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace common::listener {

// <base>/<id>/.listen-address.
std::filesystem::path address_file(const std::string& id, const std::filesystem::path& base);

// Writes this process's address line, replacing the file whole so a reader never sees half an address. A write
// that fails removes the file, leaving senders on the registry; it never reports.
void publish_address(const std::string& id, const std::string& address, const std::filesystem::path& base);
// Removes the file while it is still this process's line for `address`; anything else there stays. Never
// reports.
void withdraw_address(const std::string& id, const std::string& address, const std::filesystem::path& base);

// What a listener published.
struct Published {
    std::string address;
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> socket;  // the listening socket's identity (platform::listening_socket_id)
};

// The address, pid and socket in a complete address file written by a listener process that still exists; empty for
// anything else. The file is read only when it is a small regular file (no link followed, no FIFO or device
// waited on). A process that started after the file was written only reuses the pid of a listener that died
// without withdrawing it, and its port may be anybody's: no answer either, unless the socket the file names still
// listens at its address (the wall clock may have moved since the listener started).
std::optional<Published> published_listener(const std::filesystem::path& file);

}  // namespace common::listener
