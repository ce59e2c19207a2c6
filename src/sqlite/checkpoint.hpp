// vorn's checkpoint policy: when the write-ahead log is folded into the database. Installed on every read-write
// connection as its WAL hook, which takes the place of SQLite's automatic checkpoints on that connection.
#pragma once

struct sqlite3;

namespace common::sqlite {

// Installs the policy on `handle`, whose busy timeout is `busy_ms`. The hook runs after each commit: a commit that
// takes the log to 32 frames (or a few more) checkpoints passively; a log that still reaches 64 frames is
// checkpointed and emptied (beneath vorn's file system: its header zeroed, its blocks kept). Neither waits for a lock (it is tried again at a later commit) and the connection's busy
// timeout is `busy_ms` again afterwards. Install it again whenever the connection's busy timeout changes.
void install_checkpoint_policy(sqlite3* handle, int busy_ms);

}  // namespace common::sqlite
