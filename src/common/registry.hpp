// The registry: the database <vornery>/.registry, one row per perch with a listener (its loopback address, the
// pid that registered it and when), the authority senders look a listener up in. Every function opens its own
// connection; HeldLookup keeps one for a process that looks listeners up again and again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "sqlite/db.hpp"

namespace common::listener {

using platform::Result;

// Opens the registry, creating it and its agents table when missing.
Result<sqlite::Db> open_registry(const std::filesystem::path& base);
// INSERT OR REPLACE with our pid and started_timestamp(); address is "127.0.0.1:<port>".
Result<void> register_address(const std::string& id, const std::string& address, const std::filesystem::path& base);
Result<void> unregister_address(const std::string& id, const std::filesystem::path& base);
// Removes the perch's row only while it is still the given process's; a row someone else registered since
// stays.
Result<void> unregister_own_address(const std::string& id, std::uint32_t pid, const std::filesystem::path& base);
// The registered address of a perch, or empty when no row exists (or its address is not text).
Result<std::optional<std::string>> lookup_address(const std::string& id, const std::filesystem::path& base);

// A listener's address beside the process that recorded it.
struct Recorded {
    std::string address;
    std::int64_t pid;
};
// The registered address and pid of a perch, or empty when it has no row or the row's columns do not have
// their types (such a row names no listener).
Result<std::optional<Recorded>> lookup_listener(const std::string& id, const std::filesystem::path& base);

// lookup_listener for a long-running sender (vorn-mcp): the same select on one connection it keeps, so that a
// lookup does not pay for opening the registry. The connection is opened again when the path names another file
// than the one it holds (the doctor replaced a damaged registry), and after a failed read. Where an open file
// cannot be renamed (Windows), it keeps none: each lookup opens its own, as lookup_listener does. Thread-safe.
class HeldLookup {
public:
    explicit HeldLookup(std::filesystem::path base);
    Result<std::optional<Recorded>> listener(const std::string& id);

private:
    std::filesystem::path base_;
    std::mutex mutex_;
    std::optional<sqlite::Db> db_;
    std::optional<platform::FileIdentity> identity_;
};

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

// ---- health (doctor) ----

// Why <base>/.registry cannot serve, or empty when it is sound: not a database, corrupt, or an agents table of
// another shape. A busy registry, or one that cannot be opened for any other reason, is an error, never damage.
Result<std::optional<std::string>> registry_damage(const std::filesystem::path& base);
// Moves .registry with its -wal and -shm aside under one unique name beginning ".registry.damaged" and starts an
// empty registry. Returns where the old file went.
Result<std::filesystem::path> replace_damaged_registry(const std::filesystem::path& base);

}  // namespace common::listener
