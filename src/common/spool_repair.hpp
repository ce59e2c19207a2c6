// Checks and repairs of a perch's spool, for doctor: what is wrong with it, exporting the rows no reader can use,
// replacing a damaged spool, and sealing an empty one against new messages while its perch is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace common::spool {

using platform::Result;

struct SpoolFindings {
    std::optional<std::string> damage;        // not a database, or corrupt
    std::optional<std::string> wrong_schema;  // the messages table cannot serve this module's statements
    std::vector<std::int64_t> unreadable;     // undelivered rows whose sender or body no drain can read
    bool sealed = false;                      // refuses new messages (see seal_if_empty)
};
// Looks at <base>/<id>/spool.db without changing or creating anything (a missing file is NotFound). Errors: the
// spool could not be read for a reason other than damage (busy, say).
Result<SpoolFindings> check_spool(const std::string& id, const std::filesystem::path& base);

struct ExportedRows {
    std::filesystem::path file;
    std::size_t rows = 0;
};
// Under the spool's write lock: copies every unreadable undelivered row whole into a new file beside the spool
// (a header line, then one row per line, its columns separated by tabs: printable UTF-8 as it is, anything else
// as x'<hex>'), flushes the file to disk, and only then deletes those rows. No rows left: no file, rows 0.
Result<ExportedRows> export_unreadable_rows(const std::string& id, const std::filesystem::path& base);

struct ReplacedSpool {
    std::filesystem::path damaged;                   // where the damaged spool went; its -wal and -shm beside it
    std::optional<std::filesystem::path> rows_file;  // the rows still readable in it; empty when there were none
    std::size_t rows = 0;
    std::size_t waiting = 0;  // of those rows, the undelivered ones
};
// For a damaged <base>/<id>/spool.db: moves it with its -wal and -shm aside to "spool.db.damaged-<nanoseconds>"
// beside it (kept as they were), starts an empty spool, and copies every row that can still be read from the
// damaged one, delivered or not, into a new file in the perch directory, one row per line as
// export_unreadable_rows writes them, all under the perch's delivery lock (waited for 5 s at most: TimedOut). An
// error after the move says where the damaged spool went.
Result<ReplacedSpool> replace_damaged_spool(const std::string& id, const std::filesystem::path& base);
// True for the name of a file that the repairs above leave in a perch directory for the user: exported rows or a
// damaged spool moved aside.
bool is_kept_for_user(std::string_view file_name);

// Undelivered rows of every kind, expired and unreadable ones included.
Result<std::int64_t> undelivered_rows(const std::filesystem::path& spool_path);
// Holds the spool's write lock (BEGIN IMMEDIATE) while `act` decides, and calls it only when no undelivered row is
// left. When `act` returns true the spool is sealed in the same transaction: every later insert fails with
// "perch removed", also through connections opened earlier. Returns whether it sealed; an error, mail in the
// spool or a false from `act` leave the spool as it was.
Result<bool> seal_if_empty(const std::filesystem::path& spool_path, const std::function<bool()>& act);
// Lifts the seal.
Result<void> unseal(const std::filesystem::path& spool_path);

}  // namespace common::spool
