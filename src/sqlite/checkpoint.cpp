#include "sqlite/checkpoint.hpp"

#include <sqlite3.h>

#include <cstdint>

namespace common::sqlite {
namespace {

// A passive checkpoint copies the log into the database and leaves it for the next writer to restart in place,
// overwriting its blocks (no file growth, no file-system journal commit per sync); that is all SQLite's
// automatic checkpoint does. It works while another connection keeps the log's shared index, as a waiting loop
// does. A connection that finds none open rebuilds the index from the log and forgets what was copied, so with
// short-lived connections the log would only grow and each opener read all of it. Hence two thresholds: the
// commit that takes the log past kCheckpointFrames checkpoints passively; a log that still reaches twice that
// (no restart happened) is checkpointed and emptied, which vorn's file system does by writing the header of an empty log
// so that the next commit writes over the old blocks (sqlite/vfs). An append writes about three frames.
constexpr int kCheckpointFrames = 32;

int checkpoint_when_long(void* busy_ms, sqlite3* db, const char* schema, int frames) {
    int mode = frames >= 2 * kCheckpointFrames                                    ? SQLITE_CHECKPOINT_TRUNCATE
               : frames >= kCheckpointFrames && frames < kCheckpointFrames + 4 ? SQLITE_CHECKPOINT_PASSIVE
                                                                                 : -1;
    if (mode < 0) return SQLITE_OK;
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, schema, mode, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(reinterpret_cast<std::intptr_t>(busy_ms)));
    return SQLITE_OK;
}

}  // namespace

void install_checkpoint_policy(sqlite3* handle, int busy_ms) {
    // The hook gets the connection's own timeout to put back after its checkpoint, which must not wait.
    sqlite3_wal_hook(handle, checkpoint_when_long, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_ms)));
}

}  // namespace common::sqlite
