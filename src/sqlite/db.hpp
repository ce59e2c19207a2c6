// A thin RAII layer over the SQLite C API, shared by the spool and the registry: connections, prepared
// statements, transactions. Connections are opened read-write with creation, through vorn's VFS (vfs.hpp), given
// a 5000 ms busy timeout, switched to WAL and given vorn's checkpoint policy (checkpoint.hpp). Parameters are
// bound by number only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

using platform::Result;

class Stmt;

// While it lives, every connection this thread opens waits for a lock at most until `deadline` (never longer than
// the usual 5000 ms, not at all once it has passed), so a caller that must answer in time cannot be held by a
// busy database. An inner one holds while it lives, then the outer one again.
class BusyDeadline {
public:
    explicit BusyDeadline(std::chrono::steady_clock::time_point deadline);
    BusyDeadline(const BusyDeadline&) = delete;
    BusyDeadline& operator=(const BusyDeadline&) = delete;
    ~BusyDeadline();

private:
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

// One connection. Move-only; closes on destruction (an open transaction is abandoned).
class Db {
public:
    // Opens (creating) the file through vorn's VFS with a 5000 ms busy timeout (less under a BusyDeadline), then
    // "PRAGMA journal_mode = WAL". Closing does not checkpoint: -wal and -shm stay beside the file, and the
    // checkpoint policy installed on the connection (checkpoint.hpp, in place of SQLite's automatic checkpoints)
    // folds the log in at later commits.
    static Result<Db> open(const std::filesystem::path& path);
    // open() through the VFS registered under `vfs` instead of vorn's own; the rest is the same. For putting
    // another file system beneath the shim (vfs.hpp), as a test does.
    static Result<Db> open_with_vfs(const std::filesystem::path& path, const char* vfs);
    // Opens an existing file for reading only, with the same busy timeout and no pragma; the -shm index is only
    // read. For a database whose -wal and -shm exist: beside a database at rest it would create a -wal, and
    // without -shm it fails (see read_existing in snapshot.hpp).
    static Result<Db> open_read_only(const std::filesystem::path& path);
    // Opens an existing file as immutable: read only, without locks, without the write-ahead log. Sound only for
    // a file that nobody changes while it is read; read_existing checks that.
    static Result<Db> open_immutable(const std::filesystem::path& path);

    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    // Runs one or more statements without results.
    Result<void> exec(std::string_view sql);
    Result<Stmt> prepare(std::string_view sql);
    std::int64_t changes() const;
    // Whether `table` has `column`, from the connection's copy of the schema (loaded first when it is not yet):
    // no statement, and no read once the schema is loaded.
    bool has_column(const std::string& table, const std::string& column);
    // Sets the busy timeout again from the BusyDeadline in force now, as a connection opened now would get it: a
    // connection held across deadlines waits by the current one.
    Result<void> follow_busy_deadline();

    // "<context>: <sqlite3_errmsg>"; of kind InvalidData when the file is damaged (corrupt, or no database).
    platform::Error error(std::string_view context) const;

private:
    explicit Db(sqlite3* handle) : handle_(handle) {}
    Result<void> switch_to_wal(int busy_ms);
    sqlite3* handle_ = nullptr;
    friend class Stmt;
};

// A prepared statement. Move-only; finalised on destruction.
class Stmt {
public:
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Binds ?index (1-based).
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::string_view value);

    // True while a row is available; false once done.
    Result<bool> step();
    // Steps to completion, for statements without rows.
    Result<void> run();
    Result<void> reset();

    // Typed column reads of the current row; empty when the stored type differs (or text is not UTF-8).
    std::optional<std::int64_t> column_int64(int index) const;
    std::optional<std::string> column_text(int index) const;

private:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    friend class Db;
};

// "BEGIN IMMEDIATE" now; "COMMIT" on commit(); rolled back when destroyed uncommitted.
class Transaction {
public:
    static Result<Transaction> begin_immediate(Db& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();

private:
    explicit Transaction(Db* db) : db_(db) {}
    Db* db_;
};

// Moves the database at `from` with its -wal and -shm to `to` (and `to` + "-wal", "-shm"), never replacing a file
// there. The side files go first: left behind, they would be adopted by the fresh database that the next opener
// creates at `from`. When the database itself cannot be moved, the side files are put back.
Result<void> move_database(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace common::sqlite
