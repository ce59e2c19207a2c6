// vorn's SQLite file system: another VFS with two changes to a write-ahead log, so that a connection to a log
// that already exists does not sync its directory again, and a log once emptied is written over, not grown.
//
// SQLite syncs the directory at the first commit of every connection that opened its log with the create flag,
// so that a log it created survives a crash of the system; with one connection per send that is a second sync
// per message. Beneath the shim a log that already holds frames is opened without the create flag, and a
// missing log is synced into its directory right after it is created, before anyone can write a byte to it. An
// empty log is opened as SQLite would: a writer syncs the directory at its first commit, a reader never syncs.
// So a log with bytes in it had its directory entry synced before, and a connection that finds them there has
// nothing to sync but the log itself.
//
// The second change: a truncating checkpoint does not cut the log to nothing but overwrites its header with
// zeros, which every reader takes for a log without frames; the next commit writes a new header and its frames
// over the old blocks instead of extending the file. Every other file is opened as the base opens it, and every
// other operation is the base's own.
#pragma once

#include <memory>
#include <string>

struct sqlite3_vfs;

namespace common::sqlite {

// The name of vorn's VFS ("vorn"): the shim over the VFS that is SQLite's default at the first call. Registered
// then (never as the default) and for the life of the process; null when it cannot be, and connections then
// use SQLite's default. Thread-safe.
const char* vfs_name();

// The shim over a given base, registered under a name of its own (never as the default) while it lives, for
// putting another file system beneath it. Not movable: SQLite holds its address. Destroy it only after every
// connection that uses it has closed; the base must outlive it.
class VfsShim {
public:
    VfsShim(sqlite3_vfs* base, std::string name);
    VfsShim(const VfsShim&) = delete;
    VfsShim& operator=(const VfsShim&) = delete;
    ~VfsShim();

    // The registered name; null when registering failed.
    const char* name() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace common::sqlite
