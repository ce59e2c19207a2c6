// The sending side of a wake-up: finding the perch's listener (its published address, else its registry row),
// making sure the process that recorded the address holds the socket there, and writing one frame to it; and
// probes of whether a listener answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace common::listener {
class HeldLookup;
}  // namespace common::listener

namespace common::listener {

using platform::Result;

// The port of "127.0.0.1:<port>"; empty for any other address, so a registry row cannot aim a sender elsewhere.
std::optional<std::uint16_t> loopback_port(std::string_view address);

// True when the registered address is a loopback one whose listener accepts a connection within the timeout.
// The probe connection carries no frame, so a waiting perch sees at most a spurious wake.
bool accepts(std::string_view address, std::chrono::milliseconds timeout);
// accepts() for the perch's registered address; false without a registry row.
bool is_listening(const std::string& id, const std::filesystem::path& base, std::chrono::milliseconds timeout);

// How a wake-up frame reached the perch's listener.
enum class Woken {
    Verified,    // the socket listening at the address is held by the process that recorded it
    Unverified,  // the system cannot say who holds that socket (Wine names no owners); the frame went anyway
};

// Sends `text` as one frame to the listener published in `file` (address_file.hpp), only when its process is alive
// and holds the socket there (as far as the system can tell): for a listener that has no registry row. NotFound
// when nobody (or nobody sure) listens there.
Result<Woken> wake_published(const std::filesystem::path& file, const std::string& text);

// Sends `text` as one frame to the perch's listener: at the published address when that file is complete, its
// process alive, holding the socket there and accepting the connection, otherwise at the registered one. An
// address outlives a killed listener and its port may be another program's now: nothing is sent to a port that
// the recording process is known not to hold. Only 127.0.0.1 addresses are contacted; a missing row, or a row
// whose process does not hold its port (NotFound), a foreign address, a refused or slow connection (1 s) are
// errors, never a hang. `kept`, when given, looks the registered address up on its connection.
Result<Woken> wake(const std::string& id, const std::string& text, const std::filesystem::path& base,
                   HeldLookup* kept = nullptr);

}  // namespace common::listener
