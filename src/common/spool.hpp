// A perch's message spool: spool.db in <base>/<id>/. Senders append, the owner peeks, drains (marks delivered,
// keeps the rows) or counts. Every operation opens its own connection and closes it before returning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"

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

// Appends an ordinary (deferred 0) / deferred (deferred 1) message with ttl 0, then marks .has-messages in the
// perch directory below vornery_dir(). A failed insert writes no marker.
Result<void> spool_message(const std::string& id, const std::string& from, const std::string& body,
                           const std::filesystem::path& base);
Result<void> spool_message_deferred(const std::string& id, const std::string& from, const std::string& body,
                                    const std::filesystem::path& base);

// Drains return each message as "__REPLY_TO__:<from>\n<body>" (or the body alone when from is empty), oldest
// first. Each drain purges expired rows, selects and marks delivered in one immediate transaction: a failure
// marks nothing, and concurrent drains never hand out the same message twice.
Result<std::optional<std::string>> drain_one(const std::string& id, const std::filesystem::path& base);
Result<std::vector<std::string>> drain_all(const std::string& id, const std::filesystem::path& base);
Result<std::vector<std::string>> drain_non_deferred(const std::string& id, const std::filesystem::path& base);

// Undelivered rows in ascending id, after purging expired ones.
Result<std::vector<SpoolEntry>> peek_all(const std::string& id, const std::filesystem::path& base);
// Marks the rows delivered in one BEGIN IMMEDIATE transaction; an empty list opens nothing.
Result<void> mark_delivered(const std::string& id, const std::vector<std::int64_t>& ids,
                            const std::filesystem::path& base);

// Live, undelivered rows (all / non-deferred only). No purge.
Result<std::int64_t> pending_count(const std::string& id, const std::filesystem::path& base);
Result<std::int64_t> pending_count_non_deferred(const std::string& id, const std::filesystem::path& base);

// Deletes rows whose ttl has run out.
Result<void> purge_expired(sqlite::Db& db);

// The drained text of one row.
std::string drained_text(const std::string& from_id, const std::string& body);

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
