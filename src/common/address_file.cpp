#include "common/address_file.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "common/perch_files.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "platform/socket_id.hpp"

namespace common::listener {
namespace {

// An address line ("127.0.0.1:65535 4294967295 18446744073709551615\n") is under 64 bytes; anything much longer
// is not ours.
constexpr std::size_t kAddressFileMax = 96;

// "<address> <pid> <socket>\n" for this process's listener at `address`; without the socket where the system does
// not name it. The line feed tells a complete file from a torn one.
std::string address_line(const std::string& address) {
    std::string line = address + " " + std::to_string(platform::process_id());
    auto port = loopback_port(address);
    if (auto socket = port ? platform::listening_socket_id(*port) : std::nullopt) line += " " + std::to_string(*socket);
    return line + "\n";
}

template <typename Number>
std::optional<Number> number(std::string_view digits) {
    Number value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// A complete line as address_line writes it (a file written before the socket was named has two fields).
std::optional<Published> parse_line(std::string_view text) {
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    Published published{std::string(text.substr(0, space)), 0, std::nullopt};
    auto rest = text.substr(space + 1);
    auto second = rest.find(' ');
    auto pid = number<std::uint32_t>(rest.substr(0, second));
    if (!pid) return std::nullopt;
    published.pid = *pid;
    if (second != std::string_view::npos) {
        published.socket = number<std::uint64_t>(rest.substr(second + 1));
        if (!published.socket) return std::nullopt;
    }
    return published;
}

}  // namespace

std::filesystem::path address_file(const std::string& id, const std::filesystem::path& base) {
    return perch_files::PerchDir(base, id).address();
}

void publish_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto file = address_file(id, base);
    if (!platform::write_file_atomic(file, address_line(address))) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

void withdraw_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto file = address_file(id, base);
    // Read as a sender does: a FIFO or a device put here must not keep the listener from ending.
    auto text = platform::read_small_regular_file(file, kAddressFileMax);
    auto line = text ? parse_line(*text) : std::nullopt;
    if (!line || line->address != address || line->pid != platform::process_id()) return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

std::optional<Published> published_listener(const std::filesystem::path& file) {
    auto written = platform::modification_time(file);
    if (!written) return std::nullopt;
    // Anybody who can write the perch may have put a FIFO, a device or a link here: read it only when it is a
    // small regular file, so that a sender neither hangs nor follows it elsewhere.
    auto text = platform::read_small_regular_file(file, kAddressFileMax);
    auto published = text ? parse_line(*text) : std::nullopt;
    if (!published) return std::nullopt;
    auto started = platform::process_start_time(published->pid);
    if (started && *started <= *written) return published;
    // The start time is read on the wall clock, which may have been set or slewed since the process started: a
    // live listener can then seem to have started after writing its own file. The socket it named, still
    // listening at its address, settles that it is the same listener.
    auto port = loopback_port(published->address);
    if (started && published->socket && port && platform::listening_socket_id(*port) == published->socket) {
        return published;
    }
    return std::nullopt;
}

}  // namespace common::listener
