// The waiting side of an immediate wake-up: a perch's loopback TCP listener, its address recorded in the registry
// (registry.hpp) and published beside the perch (address_file.hpp), which accepts one frame (frame.hpp) per
// connection from a sender (wake.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace common::listener {

using platform::Result;

// Default base wait when a listener has no timeout of its own.
constexpr std::uint32_t kDefaultTimeoutMs = 500;

// The waiting side. Move-only; releasing it withdraws its address file, removes the registry row while the row
// is still this process's and rewrites the perch record's pid as "BUSY" (unless keep is set), then closes the
// socket. Release never fails and never reports.
class PerchListener {
public:
    // Binds 127.0.0.1:0, registers the address under vornery_dir() and publishes it (address_file). Errors are
    // messages:
    // "Failed to bind TCP listener: …", "Failed to get local address: …", "Failed to register address: …".
    static std::expected<PerchListener, std::string> bind(std::string id, std::chrono::nanoseconds timeout);
    // The same below a given vornery directory; the error's message is one of the texts above.
    static Result<PerchListener> bind_in(std::string id, std::filesystem::path base, std::chrono::nanoseconds timeout);

    PerchListener(PerchListener&& other) noexcept;
    PerchListener& operator=(PerchListener&&) = delete;
    PerchListener(const PerchListener&) = delete;
    PerchListener& operator=(const PerchListener&) = delete;
    ~PerchListener();

    // One bounded wait: min(base timeout, time to deadline). Returns the frame's text, or empty on time-out and
    // on every accept or read problem (too large, truncated, stalled, not UTF-8). Never fails.
    std::optional<std::string> blocking_until(std::chrono::steady_clock::time_point deadline);

    // Registers (and publishes) the address again when the registry row is missing or is not this listener's
    // (deleted, taken over by a stale registration, or gone with a broken registry that was moved aside). True
    // when it did.
    Result<bool> ensure_registered();

    // Hands the registration over: release then leaves the row and the record alone.
    void set_keep(bool keep) { keep_ = keep; }
    const std::string& id() const { return id_; }
    const std::string& address() const { return address_; }

private:
    PerchListener(std::string id, std::filesystem::path base, std::filesystem::path info_path,
                  std::optional<std::uint32_t> timeout_ms, platform::TcpListener socket, std::string address);

    std::string id_;
    std::filesystem::path base_;
    std::filesystem::path info_path_;
    std::optional<std::uint32_t> timeout_ms_;
    platform::TcpListener socket_;
    std::string address_;
    bool keep_ = false;
    bool owns_ = true;
};

}  // namespace common::listener
