// Mail from other machines as this machine's bridge hands it over: into the target's spool together with the id
// it travelled under, in one transaction, so a message the server delivers again is stored once; mail for a perch
// this machine does not have is kept aside (<home>/federation/undeliverable.db) for the doctor to show.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlite/db.hpp"

namespace common::inbound {

using platform::Result;

// How long a receiving machine's stream keeps a message, and how long a spool remembers the ids it has stored:
// longer, so no message the stream can still deliver is stored twice.
inline constexpr std::chrono::seconds kStreamMaxAge = std::chrono::days{7};
inline constexpr std::chrono::seconds kKeepReceivedIds = std::chrono::days{8};

struct Arrival {
    std::string message_id;  // as published; unique per message
    std::string target;      // a perch of this machine
    std::string from;        // "<perch>@<machine>", or empty for a message without a reply address
    std::string body;
    bool deferred = false;
};

enum class Stored {
    New,     // a row was added to the spool
    Repeat,  // the spool already held a message with this id
};

// Stores the arrival in <vornery>/<target>/spool.db (which must exist: NotFound otherwise, and nothing is made)
// and marks .has-messages when a row was added. Ids older than kKeepReceivedIds are forgotten on the way.
Result<Stored> store(const Arrival& arrival, const std::filesystem::path& vornery);

struct SetAside {
    std::string message_id;
    std::string target;
    std::string from;
    std::string body;
    std::string reason;
    std::int64_t received_at = 0;
    bool awaits_perch = false;  // sound mail for a perch this machine did not have
};

// Keeps an arrival that cannot be stored, with why; `awaits_perch` when the message itself is sound and only its
// perch was missing. A repeat of a kept id is not kept twice.
Result<void> set_aside(const std::filesystem::path& home, const Arrival& arrival, const std::string& reason,
                       bool awaits_perch);
// Stores the kept mail whose perch exists now and whose spool takes it (as store() does: once per id) and forgets
// it; the rest stays kept. Returns how many were delivered.
Result<std::size_t> deliver_set_aside(const std::filesystem::path& home, const std::filesystem::path& vornery);
// What was kept, oldest first; an empty list when nothing ever was.
Result<std::vector<SetAside>> set_aside_list(const std::filesystem::path& home);

}  // namespace common::inbound
