// A perch's message spool: spool.db in <base>/<id>/. Senders append, the owner peeks, reads what waits and marks
// it delivered (the rows stay), or counts. A command that works on one spool more than once holds a Spool, one connection with
// the schema ensured once; each free function opens its own connection and closes it before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/db.hpp"

namespace common::spool {

using platform::Result;

struct SpoolEntry {
    std::int64_t id;
    std::string from_id;
    std::string body;
    std::int64_t created_at;
};

// Creates <base>/<id> when missing, opens spool.db, ensures the table and runs the two column migrations.
Result<sqlite::Db> open_spool(const std::string& id, const std::filesystem::path& base);

// A waiting row as a reader of the mail reads it.
struct WaitingMessage {
    std::int64_t id;
    std::string from_id;
    std::string body;
};

// One perch's spool, opened (and its schema ensured) once for the life of a command. Move-only; the connection
// closes with it. Each operation behaves as the free function of the same name, and waits for a busy spool by the
// BusyDeadline in force when it is called.
class Spool {
public:
    // As open_spool: creates <base>/<id> when missing.
    static Result<Spool> open(std::string id, std::filesystem::path base);

    // Appends an ordinary or deferred message (ttl 0), then marks .has-messages; a failed insert marks nothing.
    Result<void> append(const std::string& from, const std::string& body, bool deferred);
    // Undelivered rows in ascending id, after purging expired ones.
    Result<std::vector<SpoolEntry>> peek_all();
    Result<std::vector<WaitingMessage>> read_waiting(bool non_deferred_only);
    Result<void> mark_delivered(const std::vector<std::int64_t>& ids);
    Result<std::int64_t> pending_count();

    sqlite::Db& db() { return db_; }

private:
    Spool(std::string id, std::filesystem::path base, sqlite::Db db)
        : id_(std::move(id)), base_(std::move(base)), db_(std::move(db)) {}

    std::string id_;
    std::filesystem::path base_;
    sqlite::Db db_;
};

// Appends an ordinary (deferred 0) / deferred (deferred 1) message with ttl 0, then marks .has-messages in
// <base>/<id> (touch_has_messages_in; no home lookup). A failed insert writes no marker.
Result<void> spool_message(const std::string& id, const std::string& from, const std::string& body,
                           const std::filesystem::path& base);
Result<void> spool_message_deferred(const std::string& id, const std::string& from, const std::string& body,
                                    const std::filesystem::path& base);

// Marks the rows delivered in one BEGIN IMMEDIATE transaction; an empty list opens nothing.
Result<void> mark_delivered(const std::string& id, const std::vector<std::int64_t>& ids,
                            const std::filesystem::path& base);

// Live, undelivered rows. No purge.
Result<std::int64_t> pending_count(const std::string& id, const std::filesystem::path& base);

// Live, undelivered rows by kind, counted with the two count statements above in one read.
struct PendingCounts {
    std::int64_t waiting = 0;   // non-deferred
    std::int64_t deferred = 0;
};
// For readers that must change nothing (listing): reads an existing spool through sqlite::read_existing, so
// nothing is created, migrated, written or checkpointed. A spool without the table yet holds nothing; a missing
// spool.db is NotFound.
Result<PendingCounts> pending_counts_read_only(const std::string& id, const std::filesystem::path& base);

// Purges expired rows, then reads the undelivered rows (every one, or only the non-deferred ones) oldest first,
// but marks nothing: for a reader that marks what it has shown (mark_delivered).
// Rows with unreadable columns are skipped.
Result<std::vector<WaitingMessage>> read_waiting(const std::string& id, const std::filesystem::path& base,
                                                 bool non_deferred_only);

// The oldest live, undelivered row from `from` whose id is above `after_id`, of either kind; empty when none waits.
// Marks and purges nothing, and leaves every other row as it is: for a reader that waits for one sender's answer
// (ring) and marks only what it has shown. Rows with unreadable columns are skipped.
Result<std::optional<WaitingMessage>> first_waiting_from(const std::string& id, const std::string& from,
                                                        std::int64_t after_id, const std::filesystem::path& base);

// Inserts one message (ttl 0) created at `now` on a connection the caller holds, inside its transaction if it has
// one; marks nothing.
Result<void> insert_message(sqlite::Db& db, const std::string& from, const std::string& body, bool deferred,
                            std::int64_t now);

// Deletes rows whose ttl has run out.
Result<void> purge_expired(sqlite::Db& db);

// Appends ordinary messages (deferred 0, ttl 0) from `from`, in order, in one BEGIN IMMEDIATE transaction: all of
// them or none. Marks .has-messages once, after the commit. An empty list opens nothing.
Result<void> spool_messages(const std::string& id, const std::string& from, const std::vector<std::string>& bodies,
                            const std::filesystem::path& base);

// The largest message id so far, 0 for an empty spool. Ids are AUTOINCREMENT and never handed out twice, so every
// row inserted later lies above it.
Result<std::int64_t> last_message_id(const std::string& id, const std::filesystem::path& base);

// Completes an append that may already have happened: for each body, only the copies that the rows above
// `after_id` from `from` do not hold yet are inserted (a body listed twice needs two rows). One BEGIN IMMEDIATE
// transaction; .has-messages is marked once when anything was inserted. Returns how many rows were inserted.
Result<std::size_t> spool_messages_missing(const std::string& id, const std::string& from,
                                           const std::vector<std::string>& bodies, std::int64_t after_id,
                                           const std::filesystem::path& base);

}  // namespace common::spool
