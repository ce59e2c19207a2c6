/*
 * Opens a loopback socket for a perch, makes its address findable, and hands over one framed
 * message per wait. bind_in builds the object only once the registry row is written,
 * blocking_until then serves at most one connection per call, and ensure_registered can restore
 * the row between waits. The destructor undoes the registration with the same id, address and
 * base, unless the object was moved from or told to keep it.
 */
#include "common/listener.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include "common/address_file.hpp"
#include "common/frame.hpp"
#include "common/perch_files.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"

namespace common::listener {

PerchListener::PerchListener(std::string id, std::filesystem::path base, std::filesystem::path info_path,
                             std::optional<std::uint32_t> timeout_ms, platform::TcpListener socket,
                             std::string address)
    : id_(std::move(id)),
      base_(std::move(base)),
      info_path_(std::move(info_path)),
      timeout_ms_(timeout_ms),
      socket_(std::move(socket)),
      address_(std::move(address)) {}

std::expected<PerchListener, std::string> PerchListener::bind(std::string id, std::chrono::nanoseconds timeout) {
    auto listener = bind_in(id, vornery::vornery_dir(), timeout);
    if (!listener) return std::unexpected(listener.error().message);
    return std::move(*listener);
}

Result<PerchListener> PerchListener::bind_in(std::string id, std::filesystem::path base,
                                             std::chrono::nanoseconds timeout) {
    auto info_path = perch_files::PerchDir(base, id).record();
    // Prefixes the text but carries kind and reason over unchanged, so a caller can still tell
    // failures apart by kind.
    auto failed = [](std::string what, const platform::Error& error) {
        return std::unexpected(platform::Error{what + error.message, error.kind, error.reason});
    };
    auto socket = platform::TcpListener::bind_loopback();
    if (!socket) return failed("Failed to bind TCP listener: ", socket.error());
    auto address = socket->local_address();
    if (!address) return failed("Failed to get local address: ", address.error());
    if (auto registered = register_address(id, *address, base); !registered) {
        return failed("Failed to register address: ", registered.error());
    }
    // Nothing is taken back from this call, so the success of the bind rests on the registry row
    // alone.
    publish_address(id, *address, base);
    // Fractions of a millisecond are dropped and the rest is clamped to 32 bits: 1500 microseconds
    // become 1, and a negative timeout becomes 0, which makes each wait a mere poll.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    auto timeout_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, UINT32_MAX));
    return PerchListener(std::move(id), std::move(base), std::move(info_path), timeout_ms, std::move(*socket),
                         std::move(*address));
}

// Clearing owns_ in the source leaves one object responsible for the release; otherwise the
// emptied source would run the clean-up as well.
PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      base_(std::move(other.base_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      socket_(std::move(other.socket_)),
      address_(std::move(other.address_)),
      keep_(other.keep_),
      owns_(std::exchange(other.owns_, false)) {}

PerchListener::~PerchListener() {
    // The socket is a member, so it closes after this body: the address is withdrawn while the
    // port is still open.
    if (!owns_ || keep_) return;
    try {
        withdraw_address(id_, address_, base_);
        (void)unregister_own_address(id_, platform::process_id(), base_);
        // A record that cannot be read is skipped, so release does not create one for a perch that
        // has none.
        if (auto record = types::read_info(info_path_)) {
            record->pid = types::PidValue::text("BUSY");
            (void)types::write_info(info_path_, *record);
        }
    } catch (...) {
        // Release never fails; a clock stop while formatting is not worth dying for here.
    }
}

Result<bool> PerchListener::ensure_registered() {
    auto row = lookup_registration(id_, base_);
    if (!row) return std::unexpected(row.error());
    // Pid and address must both match. A row with this pid but another address, such as one from a
    // second listener in this process, is replaced.
    if (*row && (*row)->pid == std::int64_t{platform::process_id()} && (*row)->address == address_) return false;
    if (auto registered = register_address(id_, address_, base_); !registered) {
        return std::unexpected(registered.error());
    }
    publish_address(id_, address_, base_);
    return true;
}

std::optional<std::string> PerchListener::blocking_until(std::chrono::steady_clock::time_point deadline) {
    std::int64_t base_wait = timeout_ms_.value_or(kDefaultTimeoutMs);
    // Rounding up keeps a deadline 0.4 ms away from turning into a zero wait. A passed deadline
    // clamps to 0: with a base of 500, 100 ms left waits 100, 60000 left waits 500, and -50 polls
    // once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    std::int64_t remaining = std::clamp<std::int64_t>(left, 0, INT_MAX);
    auto wait = static_cast<int>(std::max<std::int64_t>(0, std::min(base_wait, remaining)));
    if (!socket_.wait_readable(wait)) return std::nullopt;
    auto stream = socket_.accept();
    if (!stream) return std::nullopt;
    // A connection with a bad frame uses up the call; the caller sees the same empty result as on
    // a time-out and has to call again.
    auto text = read_frame(*stream);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace common::listener
