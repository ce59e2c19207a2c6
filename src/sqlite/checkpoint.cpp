#include "sqlite/checkpoint.hpp"

#include <sqlite3.h>

#include <cstdint>

namespace common::sqlite {
namespace {

// A checkpoint copies the log into the database; a truncating one then empties the log, which vorn's file system
// does by writing the header of an empty log, so that the next commit writes over the old blocks (no file growth,
// no file-system journal commit per sync; sqlite/vfs). Emptying matters: a connection that finds no other open
// rebuilds the log's index from the log itself and forgets what was copied, so with short-lived connections a log
// that is only copied would only grow, and every opener would read all of it (a passive checkpoint, all SQLite's
// automatic one does, is such a copy). The commit that takes the log to kCheckpointFrames tries once; a reader
// still in the log makes it stop after the copy, at no wait, and from twice that on every commit tries again.
// An append writes about three frames.
constexpr int kCheckpointFrames = 32;

int checkpoint_when_long(void* busy_ms, sqlite3* db, const char* schema, int frames) {
    const bool due = frames >= 2 * kCheckpointFrames || (frames >= kCheckpointFrames && frames < kCheckpointFrames + 4);
    if (!due) return SQLITE_OK;
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(reinterpret_cast<std::intptr_t>(busy_ms)));
    return SQLITE_OK;
}

}  // namespace

void install_checkpoint_policy(sqlite3* handle, int busy_ms) {
    // The hook gets the connection's own timeout to put back after its checkpoint, which must not wait.
    sqlite3_wal_hook(handle, checkpoint_when_long, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_ms)));
}

}  // namespace common::sqlite
