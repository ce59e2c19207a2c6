// The spool functions that only the check build and the tests call: the drains, which select and mark delivered
// in one step (vorn reads the waiting mail and marks what it has shown), and one-call forms of a peek and a count.
// Linked into vorn-check, vorn-tests and vorn-bench, never into vorn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/spool.hpp"

namespace common::spool {

// Drains return each message as "__REPLY_TO__:<from>\n<body>" (or the body alone when from is empty), oldest
// first. Each drain purges expired rows, selects and marks delivered in one immediate transaction: a failure
// marks nothing, and concurrent drains never hand out the same message twice. drain_one fails on an oldest row
// with unreadable columns; the others skip such rows.
Result<std::optional<std::string>> drain_one(const std::string& id, const std::filesystem::path& base);
Result<std::vector<std::string>> drain_all(const std::string& id, const std::filesystem::path& base);
Result<std::vector<std::string>> drain_non_deferred(const std::string& id, const std::filesystem::path& base);

// The drained text of one row.
std::string drained_text(const std::string& from_id, const std::string& body);

// Spool::peek_all on a connection of its own.
Result<std::vector<SpoolEntry>> peek_all(const std::string& id, const std::filesystem::path& base);

// Live, undelivered, non-deferred rows; no purge. The spool is created and migrated first, as by open_spool.
Result<std::int64_t> pending_count_non_deferred(const std::string& id, const std::filesystem::path& base);

}  // namespace common::spool
