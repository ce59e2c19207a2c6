#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace common::sqlite {
namespace {

// How long every connection waits for a lock another process holds before it fails.
constexpr int kBusyTimeoutMs = 5000;

// Set while a BusyDeadline lives on this thread.
thread_local std::optional<std::chrono::steady_clock::time_point> busy_deadline;

// The busy timeout for a connection opened now: the usual one, or less when this thread must finish by a deadline
// (0 once it has passed: fail at once rather than wait).
int busy_timeout_now() {
    if (!busy_deadline) return kBusyTimeoutMs;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*busy_deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kBusyTimeoutMs));
}

platform::Error make_error(sqlite3* db, std::string_view context) {
    platform::Error error{std::string(context) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory")};
    // Damage is told apart from a busy or missing database, so that only damage is ever repaired.
    int code = db != nullptr ? (sqlite3_errcode(db) & 0xff) : SQLITE_NOMEM;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) error.kind = platform::ErrorKind::InvalidData;
    return error;
}

// A file: URI for the path, percent-encoded, so that no character of it is taken for URI syntax.
std::string file_uri(const std::filesystem::path& path) {
    const std::u8string generic = path.generic_u8string();
    std::string uri = path.is_absolute() ? (generic.starts_with(u8"/") ? "file://" : "file:///") : "file:";
    constexpr char kHex[] = "0123456789ABCDEF";
    for (char8_t c8 : generic) {
        auto c = static_cast<unsigned char>(c8);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xf];
        }
    }
    return uri;
}

Result<sqlite3*> open_handle(const std::string& name, int flags, const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        auto error = make_error(handle, "open " + path.string());
        sqlite3_close_v2(handle);
        return std::unexpected(error);
    }
    return handle;
}

// What tells that a file at rest was written: any write changes its modification time or size, a replacement
// its identity.
struct FileState {
    std::optional<platform::FileTime> mtime;
    std::optional<std::uint64_t> size;
    std::optional<platform::FileIdentity> identity;
    bool operator==(const FileState&) const = default;
};
FileState file_state(const std::filesystem::path& path) {
    return {platform::modification_time(path), platform::file_size(path), platform::file_identity(path)};
}

// Whether the log may hold committed rows that the database file lacks. Our connections leave -wal and -shm in
// place on close, so a -shm says the log is in play; a log with bytes in it may hold rows even when -shm is gone
// (lost in a crash, or removed by hand). Only a database with no -shm and an empty or missing log is at rest and
// can be read as a file alone.
bool in_use(const std::filesystem::path& path) {
    if (platform::exists(path.string() + "-shm")) return true;
    auto log = platform::file_size(path.string() + "-wal");
    return log && *log > 0;
}

constexpr int kRestTries = 3;


// The default file system of SQLite with one change in how a write-ahead log is opened. SQLite syncs the
// directory at the first commit of every connection that opened its log with the create flag, so that a log it
// created survives a crash of the system; with one connection per send that is a second sync per message.
// Here a log that already holds frames is opened without the flag, and a missing log is synced into its directory
// right after it is created, before anyone can write a byte to it. An empty log (after a truncating checkpoint)
// is opened as SQLite would: a writer syncs the directory at its first commit, a reader never syncs. So a log
// with frames had its directory entry synced before, and a connection that finds frames there has nothing to
// sync but the log itself.
sqlite3_vfs* base_vfs = nullptr;

int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if (name == nullptr || (flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_CREATE) == 0) {
        return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
    }
    const std::filesystem::path log(std::u8string(reinterpret_cast<const char8_t*>(name)));
    auto size = platform::file_size(log);
    if (size && *size > 0 &&
        base_vfs->xOpen(base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) {
        return SQLITE_OK;
    }
    const bool creating = !size && !platform::exists(log);
    int rc = base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
    // Where the system has no directory sync (Windows) this fails and changes nothing; SQLite's own sync at the
    // first commit stays in place either way.
    if (rc == SQLITE_OK && creating) (void)platform::flush_file(log.parent_path());
    return rc;
}

// SQLite's automatic checkpoint copies the log into the database and leaves it for the next writer to restart
// in place, overwriting its blocks (no file growth, no file-system journal commit per sync). That works while
// another connection keeps the log's shared index, as a waiting loop does. A connection that finds none open
// rebuilds the index from the log and forgets what was copied, so with short-lived connections the log would
// only grow and each opener read all of it. Hence two thresholds: the commit that takes the log past
// kCheckpointFrames checkpoints as SQLite would; a log that still reaches twice that (no restart happened) is
// checkpointed and truncated. Neither waits: with a reader or writer in the way it is tried at a later commit.
// An append writes about three frames.
constexpr int kCheckpointFrames = 32;

int checkpoint_when_long(void* busy_ms, sqlite3* db, const char* schema, int frames) {
    int mode = frames >= 2 * kCheckpointFrames                           ? SQLITE_CHECKPOINT_TRUNCATE
               : frames >= kCheckpointFrames && frames < kCheckpointFrames + 4 ? SQLITE_CHECKPOINT_PASSIVE
                                                                          : -1;
    if (mode < 0) return SQLITE_OK;
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, schema, mode, nullptr, nullptr);
    sqlite3_busy_timeout(db, static_cast<int>(reinterpret_cast<std::intptr_t>(busy_ms)));
    return SQLITE_OK;
}

const char* vfs_name() {
    static const char* name = [] {
        static sqlite3_vfs vfs;
        base_vfs = sqlite3_vfs_find(nullptr);
        if (base_vfs == nullptr) return static_cast<const char*>(nullptr);
        vfs = *base_vfs;
        vfs.zName = "vorn";
        vfs.pNext = nullptr;
        vfs.xOpen = open_file;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
        return vfs.zName;
    }();
    return name;
}

}  // namespace

Result<Db> Db::open_read_only(const std::filesystem::path& path) {
    // readonly_shm: the index in -shm is only read; with no writer connected SQLite keeps its own copy in memory
    // instead of rebuilding the shared one.
    auto handle = open_handle(file_uri(path) + "?mode=ro&readonly_shm=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path);
    if (!handle) return std::unexpected(handle.error());
    Db db(*handle);
    if (sqlite3_busy_timeout(*handle, busy_timeout_now()) != SQLITE_OK) return std::unexpected(db.error("busy_timeout"));
    return db;
}

Result<Db> Db::open_immutable(const std::filesystem::path& path) {
    auto handle = open_handle(file_uri(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path);
    if (!handle) return std::unexpected(handle.error());
    return Db(*handle);
}

Result<void> read_existing(const std::filesystem::path& path, const std::function<Result<void>(Db&)>& read) {
    for (int attempt = 0; attempt < kRestTries; ++attempt) {
        auto before = file_state(path);
        if (!before.mtime) {
            return std::unexpected(platform::Error{path.string() + " does not exist", platform::ErrorKind::NotFound});
        }
        if (in_use(path)) {
            auto db = Db::open_read_only(path);
            auto done = db ? read(*db) : Result<void>(std::unexpected(db.error()));
            // A connection that checkpoints on close may have closed since the look above and taken -shm with it
            // (leaving an empty -wal, which reads as a database at rest): look again.
            if (done || in_use(path)) return done;
            continue;
        }
        Result<void> done;
        {
            auto db = Db::open_immutable(path);
            if (!db) return std::unexpected(db.error());
            done = read(*db);
        }
        // A writer that opened after the look above writes into its own new -wal; only a checkpoint, which
        // changes the file, could have torn what was read.
        if (file_state(path) == before) return done;
    }
    return std::unexpected(platform::Error{path.string() + " changed on every read"});
}

Result<Db> Db::open(const std::filesystem::path& path) {
    sqlite3* handle = nullptr;
    // SQLite takes UTF-8 file names on every system (the native form is wide on Windows).
    const std::u8string name = path.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name());
    Db db(handle);
    if (rc != SQLITE_OK) return std::unexpected(make_error(handle, "open " + path.string()));
    // The busy timeout goes first: switching to WAL needs a lock, and without a timeout a connection that
    // opens while another process holds it would fail at once instead of waiting.
    const int busy_ms = busy_timeout_now();
    if (sqlite3_busy_timeout(handle, busy_ms) != SQLITE_OK) return std::unexpected(db.error("busy_timeout"));
    // Closing the last connection would checkpoint (two more syncs) and delete -wal and -shm, which the next
    // opener then creates again (a directory sync) and rebuilds. Committed frames are already synced in the WAL,
    // so leaving them there loses nothing; SQLite's automatic checkpoints move them into the database.
    if (sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        return std::unexpected(db.error("no_ckpt_on_close"));
    }
    // The hook puts the connection's own timeout back after its checkpoint, which must not wait.
    sqlite3_wal_hook(handle, checkpoint_when_long, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_ms)));
    // journal_mode returns a row, so it is stepped rather than exec'd without looking.
    auto wal = db.prepare("PRAGMA journal_mode = WAL");
    if (!wal) return std::unexpected(wal.error());
    if (auto stepped = wal->step(); !stepped) return std::unexpected(stepped.error());
    // Every commit reaches the disk before it is reported, whatever default the SQLite at hand was built with.
    if (auto full = db.exec("PRAGMA synchronous = FULL"); !full) return std::unexpected(full.error());
    return db;
}

BusyDeadline::BusyDeadline(std::chrono::steady_clock::time_point deadline) : previous_(busy_deadline) {
    busy_deadline = deadline;
}

BusyDeadline::~BusyDeadline() { busy_deadline = previous_; }

Db::Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) sqlite3_close_v2(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}
Db::~Db() {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Result<void> Db::exec(std::string_view sql) {
    std::string text(sql);
    if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(error(text));
    }
    return {};
}

Result<Stmt> Db::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return std::unexpected(error("prepare"));
    }
    return Stmt(handle_, stmt);
}

std::int64_t Db::changes() const { return sqlite3_changes64(handle_); }

Result<void> Db::follow_busy_deadline() {
    const int busy_ms = busy_timeout_now();
    if (sqlite3_busy_timeout(handle_, busy_ms) != SQLITE_OK) return std::unexpected(error("busy_timeout"));
    sqlite3_wal_hook(handle_, checkpoint_when_long, reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_ms)));
    return {};
}

platform::Error Db::error(std::string_view context) const { return make_error(handle_, context); }

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}
Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
    sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Result<bool> Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(make_error(db_, "step"));
}

Result<void> Stmt::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
    }
}

Result<void> Stmt::reset() {
    if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(make_error(db_, "reset"));
    sqlite3_clear_bindings(stmt_);
    return {};
}

std::optional<std::int64_t> Stmt::column_int64(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Stmt::column_text(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    std::string text(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    return text;
}

Result<Transaction> Transaction::begin_immediate(Db& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto done = db_->exec("COMMIT");
    if (done) db_ = nullptr;
    return done;
}

Result<std::vector<Column>> table_columns(Db& db, std::string_view table) {
    auto stmt = db.prepare("SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?1)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, table);
    std::vector<Column> columns;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        columns.push_back(Column{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""),
                                 stmt->column_int64(2).value_or(0) != 0, stmt->column_int64(3).value_or(0) != 0,
                                 stmt->column_int64(4).value_or(0) != 0});
    }
    return columns;
}

std::string_view affinity(std::string_view declared_type) {
    std::string upper(declared_type);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
    // The order of SQLite's own rules.
    if (has("INT")) return "INTEGER";
    if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
    if (has("BLOB") || upper.empty()) return "BLOB";
    if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
    return "NUMERIC";
}

std::optional<std::string> schema_mismatch(const std::vector<Column>& actual, std::span<const ExpectedColumn> expected) {
    for (const auto& want : expected) {
        auto it = std::find_if(actual.begin(), actual.end(), [&](const Column& c) { return c.name == want.name; });
        if (it == actual.end()) {
            if (want.required) return "no column " + std::string(want.name);
            continue;
        }
        if (affinity(it->type) != want.affinity) {
            return "column " + it->name + " is declared '" + it->type + "', not " + std::string(want.affinity);
        }
        if (want.primary_key && !it->primary_key) return "column " + it->name + " is not the primary key";
    }
    for (const auto& column : actual) {
        bool known = std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.name == column.name; });
        if (!known && column.not_null && !column.has_default && !column.primary_key) {
            return "extra column " + column.name + " is NOT NULL without a default, so nothing can be inserted";
        }
    }
    return std::nullopt;
}

Result<std::string> quick_check(Db& db) {
    auto stmt = db.prepare("PRAGMA quick_check");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(platform::Error{"quick_check returned nothing", platform::ErrorKind::InvalidData});
    return stmt->column_text(0).value_or("?");
}

}  // namespace common::sqlite
