// Immediate wake-ups for a waiting perch: a loopback TCP listener whose address is recorded in the registry
// database <vornery>/.registry, and the sending side that looks it up and writes one length-prefixed frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/db.hpp"
#include "platform/platform.hpp"

namespace common::listener {

using platform::Result;

// Frames up to 16 MiB are accepted; a longer announced length is refused.
constexpr std::uint32_t kMaxFrameBytes = 0x1000000;
// A peer that connects and then stalls cannot hold a waiter longer than this.
constexpr std::chrono::seconds kFrameReadLimit{2};
// Default base wait when a listener has no timeout of its own.
constexpr std::uint32_t kDefaultTimeoutMs = 500;

// The wake-up frame: a 4-byte big-endian length, then that many bytes of UTF-8 text. The caller keeps the
// text within kMaxFrameBytes.
std::string encode_frame(std::string_view text);

// What the bytes received from a peer so far amount to. Pure; bytes past the frame are ignored (one frame per
// connection), and an announced length above kMaxFrameBytes is refused before its bytes are awaited.
struct FrameDecode {
    enum class Status { NeedMore, Complete, Invalid };
    Status status;
    std::size_t need = 0;  // NeedMore: bytes the frame needs in all, header included (always more than given)
    std::string text;      // Complete: the frame's text
    std::string error;     // Invalid: "Message too large: <n> bytes" or "stream did not contain valid UTF-8"
};
FrameDecode decode_frame(std::string_view bytes);

Result<sqlite::Db> open_registry(const std::filesystem::path& base);
// INSERT OR REPLACE with our pid and started_timestamp(); address is "127.0.0.1:<port>".
Result<void> register_address(const std::string& id, const std::string& address, const std::filesystem::path& base);
Result<void> unregister_address(const std::string& id, const std::filesystem::path& base);
// Removes the perch's row only while it is still the given process's; a row someone else registered since
// stays.
Result<void> unregister_own_address(const std::string& id, std::uint32_t pid, const std::filesystem::path& base);
// The registered address of a perch, or empty when no row exists.
Result<std::optional<std::string>> lookup_address(const std::string& id, const std::filesystem::path& base);

struct Registration {
    std::string id;
    std::string address;
    std::int64_t pid;
    std::string started;
};
// The registry row of one perch, or empty.
Result<std::optional<Registration>> lookup_registration(const std::string& id, const std::filesystem::path& base);
// Every registry row, ordered by id; rows with unreadable columns are skipped.
Result<std::vector<Registration>> registrations(const std::filesystem::path& base);

// registrations() for readers that must change nothing (listing): through sqlite::read_existing, so the registry
// is neither created nor given its table nor checkpointed. A missing registry, or one without the table, has no
// rows.
Result<std::vector<Registration>> registrations_read_only(const std::filesystem::path& base);

// Removes the row only while it is still exactly this registration (id, address and pid), so a listener that
// registered meanwhile keeps its row. True when a row was removed.
Result<bool> unregister_exact(const Registration& row, const std::filesystem::path& base);

// ---- checks (doctor) ----

// Why <base>/.registry cannot serve, or empty when it is sound: not a database, corrupt, or an agents table of
// another shape. A busy registry, or one that cannot be opened for any other reason, is an error, never damage.
Result<std::optional<std::string>> registry_damage(const std::filesystem::path& base);
// Moves .registry with its -wal and -shm aside under one unique name beginning ".registry.damaged" and starts an
// empty registry. Returns where the old file went.
Result<std::filesystem::path> replace_damaged_registry(const std::filesystem::path& base);

// The port of "127.0.0.1:<port>"; empty for any other address, so a registry row cannot aim a sender elsewhere.
std::optional<std::uint16_t> loopback_port(std::string_view address);

// True when the registered address is a loopback one whose listener accepts a connection within the timeout.
// The probe connection carries no frame, so a waiting perch sees at most a spurious wake.
bool accepts(std::string_view address, std::chrono::milliseconds timeout);
// accepts() for the perch's registered address; false without a registry row.
bool is_listening(const std::string& id, const std::filesystem::path& base, std::chrono::milliseconds timeout);

// <base>/<id>/.listen.lock. Whoever holds its lock is the perch's one listener.
std::filesystem::path claim_file(const std::string& id, const std::filesystem::path& base);
// Takes the perch's listener claim, trying again for up to `patience` (zero: one try). Empty when another
// process still holds it; a Stopped error on a stop request. The claim is held until the lock is destroyed;
// take it before binding and drop it after the listener is released. The perch directory must exist.
Result<std::optional<platform::FileLock>> claim_listener(const std::string& id, const std::filesystem::path& base,
                                                         std::chrono::milliseconds patience);

// <base>/<id>/.listen-address: "<address> <pid>" and a line feed, published by a bound listener after its
// registry row and withdrawn before the row. A shortcut for senders; the registry stays the authority. It is read
// only when it is a small regular file (no link followed, no FIFO or device waited on); anything else there
// sends the sender to the registry.
std::filesystem::path address_file(const std::string& id, const std::filesystem::path& base);

// How a wake-up frame reached the perch's listener.
enum class Woken {
    Verified,    // the socket listening at the address is held by the process that recorded it
    Unverified,  // the system cannot say who holds that socket (Wine names no owners); the frame went anyway
};

// Sends `text` as one frame to the perch's listener: at the published address when that file is complete, its
// process alive, holding the socket there and accepting the connection, otherwise at the registered one. An
// address outlives a killed listener and its port may be another program's now: nothing is sent to a port that
// the recording process is known not to hold. Only 127.0.0.1 addresses are contacted; a missing row, or a row
// whose process does not hold its port (NotFound), a foreign address, a refused or slow connection (1 s) are
// errors, never a hang.
Result<Woken> wake(const std::string& id, const std::string& text, const std::filesystem::path& base);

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
