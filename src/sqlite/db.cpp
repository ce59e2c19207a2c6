#include "sqlite/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "sqlite/checkpoint.hpp"
#include "sqlite/vfs.hpp"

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

// Before SQLite's first use in the process (later calls fail harmlessly): the page cache takes memory page by
// page as pages are read instead of twenty pages up front, so a short-lived process touches fewer fresh pages
// (each a page fault), and no allocation counts its bytes under a lock, as nothing reads the counts.
void configure_library() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

Result<sqlite3*> open_handle(const std::string& name, int flags, const std::filesystem::path& path) {
    configure_library();
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        auto error = make_error(handle, "open " + path.string());
        sqlite3_close_v2(handle);
        return std::unexpected(error);
    }
    return handle;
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

Result<Db> Db::open(const std::filesystem::path& path) { return open_with_vfs(path, nullptr); }

Result<Db> Db::open_with_vfs(const std::filesystem::path& path, const char* vfs) {
    configure_library();
    if (vfs == nullptr) vfs = vfs_name();
    sqlite3* handle = nullptr;
    // SQLite takes UTF-8 file names on every system (the native form is wide on Windows).
    const std::u8string name = path.u8string();
    int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    Db db(handle);
    if (rc != SQLITE_OK) return std::unexpected(make_error(handle, "open " + path.string()));
    // The busy timeout goes first: switching to WAL needs a lock, and without a timeout a connection that
    // opens while another process holds it would fail at once instead of waiting.
    const int busy_ms = busy_timeout_now();
    if (sqlite3_busy_timeout(handle, busy_ms) != SQLITE_OK) return std::unexpected(db.error("busy_timeout"));
    // Closing the last connection would checkpoint (two more syncs) and delete -wal and -shm, which the next
    // opener then creates again (a directory sync) and rebuilds. Committed frames are already synced in the WAL,
    // so leaving them there loses nothing; the checkpoint policy installed below moves them into the database
    // at a later commit.
    if (sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
        return std::unexpected(db.error("no_ckpt_on_close"));
    }
    install_checkpoint_policy(handle, busy_ms);
    if (auto wal = db.switch_to_wal(busy_ms); !wal) return std::unexpected(wal.error());
    // Every commit reaches the disk before it is reported, whatever default the SQLite at hand was built with.
    if (auto full = db.exec("PRAGMA synchronous = FULL"); !full) return std::unexpected(full.error());
    return db;
}

Result<void> Db::switch_to_wal(int busy_ms) {
    // journal_mode returns a row, so it is stepped rather than exec'd without looking. A new file is switched by a
    // write begun inside a read, and SQLite fails that at once, past the busy timeout, while another process holds
    // the write lock of its own switch: so the switch is tried again until the busy timeout has run out.
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);;) {
        auto wal = prepare("PRAGMA journal_mode = WAL");
        if (!wal) return std::unexpected(wal.error());
        auto stepped = wal->step();
        if (stepped) return {};
        if ((sqlite3_errcode(handle_) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) {
            return std::unexpected(stepped.error());
        }
        sqlite3_sleep(10);
    }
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

bool Db::has_column(const std::string& table, const std::string& column) {
    return sqlite3_table_column_metadata(handle_, "main", table.c_str(), column.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
}

Result<void> Db::follow_busy_deadline() {
    const int busy_ms = busy_timeout_now();
    if (sqlite3_busy_timeout(handle_, busy_ms) != SQLITE_OK) return std::unexpected(error("busy_timeout"));
    install_checkpoint_policy(handle_, busy_ms);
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

Result<void> move_database(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto with = [](const std::filesystem::path& path, const char* side) { return path.string() + side; };
    std::vector<const char*> moved;
    for (const char* side : {"-wal", "-shm"}) {
        if (!platform::exists(with(from, side))) continue;
        if (auto done = platform::rename_noreplace(with(from, side), with(to, side)); !done) return done;
        moved.push_back(side);
    }
    auto done = platform::rename_noreplace(from, to);
    if (!done) {
        for (const char* side : moved) (void)platform::rename_noreplace(with(to, side), with(from, side));
    }
    return done;
}

}  // namespace common::sqlite
