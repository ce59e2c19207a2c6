#include "common/wake.hpp"

#include <charconv>
#include <climits>
#include <system_error>

#include "common/address_file.hpp"
#include "common/frame.hpp"
#include "common/registry.hpp"
#include "platform/socket_id.hpp"

namespace common::listener {
namespace {

constexpr std::chrono::milliseconds kConnectLimit{1000};

// Whether the recorded process holds the socket listening at the port: empty when the system cannot say.
std::optional<bool> holds(std::int64_t pid, std::uint16_t port) {
    if (pid <= 0 || pid > std::int64_t{UINT32_MAX}) return false;
    return platform::process_listens_on(static_cast<std::uint32_t>(pid), port);
}

// holds() for a published listener: when it named its socket and that socket still listens at the port, the
// kernel's one answer settles it; anything else is asked of the pid.
std::optional<bool> holds(const Published& published, std::uint16_t port) {
    if (published.socket && platform::listening_socket_id(port) == published.socket) return true;
    return holds(published.pid, port);
}

// Sends one frame over a connection already made; the verdict on the socket's holder becomes the result.
Result<Woken> ring(platform::Stream& stream, const std::string& text, std::optional<bool> held) {
    auto sent = stream.write_all(encode_frame(text), std::chrono::steady_clock::now() + kFrameReadLimit);
    if (!sent) return std::unexpected(sent.error());
    return held.value_or(false) ? Woken::Verified : Woken::Unverified;
}

}  // namespace

std::optional<std::uint16_t> loopback_port(std::string_view address) {
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!address.starts_with(prefix)) return std::nullopt;
    auto digits = address.substr(prefix.size());
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool accepts(std::string_view address, std::chrono::milliseconds timeout) {
    auto port = loopback_port(address);
    return port && platform::connect_loopback(*port, timeout).has_value();
}

bool is_listening(const std::string& id, const std::filesystem::path& base, std::chrono::milliseconds timeout) {
    auto address = lookup_address(id, base);
    return address && *address && accepts(**address, timeout);
}

Result<Woken> wake_published(const std::filesystem::path& file, const std::string& text) {
    auto nobody = [&] {
        return std::unexpected(platform::Error{"nobody listens at " + file.string(), platform::ErrorKind::NotFound});
    };
    if (text.size() > kMaxFrameBytes) {
        return std::unexpected(platform::Error{"Message too large: " + std::to_string(text.size()) + " bytes",
                                               platform::ErrorKind::InvalidData});
    }
    auto published = published_listener(file);
    if (!published) return nobody();
    auto port = loopback_port(published->address);
    // The holder is looked at before connecting: a connection alone already wakes whoever listens there.
    auto held = port ? holds(*published, *port) : std::optional<bool>(false);
    if (held && !*held) return nobody();
    auto stream = platform::connect_loopback(*port, kConnectLimit);
    if (!stream) return nobody();
    return ring(*stream, text, held);
}

Result<Woken> wake(const std::string& id, const std::string& text, const std::filesystem::path& base,
                   HeldLookup* kept) {
    if (text.size() > kMaxFrameBytes) {
        return std::unexpected(platform::Error{"Message too large: " + std::to_string(text.size()) + " bytes",
                                               platform::ErrorKind::InvalidData});
    }
    // The address the listener published beside its registry row spares opening the registry. Any doubt (no
    // file, a torn one, its process gone or not holding the port, no connection) falls back to the registry.
    if (auto woken = wake_published(address_file(id, base), text)) return woken;
    auto row = kept != nullptr ? kept->listener(id) : lookup_listener(id, base);
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        return std::unexpected(platform::Error{"no listener registered for " + id, platform::ErrorKind::NotFound});
    }
    const auto& [address, pid] = **row;
    auto port = loopback_port(address);
    if (!port) {
        return std::unexpected(platform::Error{"refusing non-loopback registry address '" + address + "' for " + id});
    }
    auto held = holds(pid, *port);
    if (held && !*held) {
        // The poll that registered was killed, and its port may have been taken by another program since.
        return std::unexpected(platform::Error{"the listener registered for " + id + " at " + address +
                                                   " is not held by its process " + std::to_string(pid),
                                               platform::ErrorKind::NotFound});
    }
    auto stream = platform::connect_loopback(*port, kConnectLimit);
    if (!stream) return std::unexpected(stream.error());
    return ring(*stream, text, held);
}

}  // namespace common::listener
