// vorn's SQLite file system: another VFS with one change in how a write-ahead log is opened, so that a
// connection to a log that already holds frames does not sync its directory again.
//
// SQLite syncs the directory at the first commit of every connection that opened its log with the create flag,
// so that a log it created survives a crash of the system; with one connection per send that is a second sync
// per message. Beneath the shim a log that already holds frames is opened without the create flag, and a
// missing log is synced into its directory right after it is created, before anyone can write a byte to it. An
// empty log (after a truncating checkpoint) is opened as SQLite would: a writer syncs the directory at its first
// commit, a reader never syncs. So a log with frames had its directory entry synced before, and a connection
// that finds frames there has nothing to sync but the log itself. Every other file is opened as the base opens
// it, and every other operation is the base's own.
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
