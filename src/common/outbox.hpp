// Mail for perches on other machines: `vorn send` stores it here (<home>/federation/outbox.db) before it says so,
// and the machine's bridge publishes it in row order, marking a row sent only once the server has acknowledged it.
// The outbox has a random identity, made with it, so the ids its rows travel under are never those of an earlier
// outbox at the same place, and cannot be guessed by another machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/db.hpp"

namespace common::outbox {

using platform::Result;

// <home>/federation: the outbox, the bridge's address file (the listener's own file format, as for a perch named
// "federation" below the home) and what the bridge keeps.
inline constexpr const char* kFederation = "federation";
std::filesystem::path federation_dir(const std::filesystem::path& home);

struct Outgoing {
    std::string machine;  // the receiving machine
    std::string target;   // a perch there
    std::string from;     // the sending perch here; empty for a message without a reply address
    std::string body;
    bool deferred = false;
};

struct Queued {
    std::int64_t row = 0;
    Outgoing message;
    std::string token;  // random, made with the row
};

// The most a message for another machine may carry: a NATS server takes messages of up to 1 MiB by default,
// headers included.
inline constexpr std::size_t kMaxBodyBytes = 900 * 1024;

// One connection to the outbox (created with its directory, owner-only, when missing).
class Outbox {
public:
    static Result<Outbox> open(const std::filesystem::path& home);

    // Stores one message, durably, and returns its row.
    Result<std::int64_t> append(const Outgoing& message);
    // Rows not yet sent, oldest first, at most `limit`.
    Result<std::vector<Queued>> unsent(std::size_t limit);
    Result<void> mark_sent(std::int64_t row);
    // Marks the rows sent in one transaction; an empty list writes nothing.
    Result<void> mark_sent(const std::vector<std::int64_t>& rows);
    // A row the server will never take (too large for it): kept, never offered again.
    Result<void> set_aside(std::int64_t row);
    // How many rows wait to be sent.
    Result<std::int64_t> unsent_count();
    // When the oldest row still waiting was stored (seconds since the epoch); empty when none waits.
    Result<std::optional<std::int64_t>> oldest_unsent();
    // How many rows were set aside as unreadable.
    Result<std::int64_t> set_aside_count();
    // Forgets sent rows stored before `before` (seconds since the epoch).
    Result<void> forget_sent(std::int64_t before);
    // The identity made with this outbox: 32 lower-case hexadecimal digits.
    const std::string& identity() const { return identity_; }

private:
    Outbox(sqlite::Db db, std::string identity) : db_(std::move(db)), identity_(std::move(identity)) {}
    sqlite::Db db_;
    std::string identity_;
};

// The id a row travels under: "<machine>/<outbox identity>/<row>/<token>", so the server's de-duplication sees
// one message however often it is published, and nobody can foresee it.
std::string message_id(const std::string& machine, const std::string& identity, const Queued& row);

}  // namespace common::outbox
