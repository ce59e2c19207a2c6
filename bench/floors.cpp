// The physical floors: what the same work costs when done the plainest way the system allows. Each vorn path in
// the summary is divided by one of these, measured in the same run.
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

#include "benchmarks.hpp"
#include "world.hpp"

namespace bench {
namespace {

// The spool's own table, so the floor inserts rows of the same shape.
constexpr const char* kMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n            body TEXT NOT NULL,\n            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n        )";

constexpr const char* kFloorInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

// A raw connection: WAL, synchronous FULL, the messages table; nothing else.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
        exec(kMessagesTable);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    ~RawDb() { sqlite3_close(db_); }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
        }
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
        }
        return stmt;
    }

private:
    sqlite3* db_ = nullptr;
};

struct Statement {
    sqlite3_stmt* stmt;
    ~Statement() { sqlite3_finalize(stmt); }
};

std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void insert_persistent_full(benchmark::State& state) {
    FloorInsert insert(scratch_dir("floor-insert") / "spool.db");
    for (auto _ : state) {
        if (!insert.once()) state.SkipWithError("insert failed");
    }
}

// What any append that opens its own connection pays at least: SQLite's open, the same INSERT, the close, while
// another connection holds the file (its log and shared index stay mapped). No schema statements, no pragmas but
// the sync level, SQLite's own file system: the floor of the held append without the persistence.
void insert_fresh_connection_held(benchmark::State& state) {
    const auto path = scratch_dir("floor-fresh") / "spool.db";
    RawDb held(path);
    held.exec("SELECT COUNT(*) FROM messages");
    for (auto _ : state) {
        sqlite3* db = nullptr;
        bool done = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_stmt* stmt = nullptr;
        if (done) {
            done = sqlite3_prepare_v2(db, kFloorInsert, -1, &stmt, nullptr) == SQLITE_OK;
        }
        if (done) {
            sqlite3_bind_text(stmt, 1, "sender", -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 2, kMessageBody, -1, SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 3, now_secs());
            sqlite3_bind_int64(stmt, 4, 0);
            done = sqlite3_step(stmt) == SQLITE_DONE;
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        if (!done) state.SkipWithError("fresh-connection insert failed");
    }
}

void raw_wake(benchmark::State& state) {
    RawDoorbell doorbell;
    for (auto _ : state) {
        if (!doorbell.ring()) state.SkipWithError("raw wake failed");
    }
}

void exec_true(benchmark::State& state) {
    for (auto _ : state) {
        if (run({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
    }
}

void fdatasync_4k(benchmark::State& state) {
    SyncedBlock block(scratch_dir("floor-fdatasync") / "block");
    for (auto _ : state) {
        if (!block.write_and_sync()) state.SkipWithError("fdatasync failed");
    }
}

// What a drain must do at least: in one immediate transaction, read the waiting rows and mark each delivered.
void drain_1000_one_transaction(benchmark::State& state) {
    RawDb db(scratch_dir("floor-drain") / "spool.db");
    Statement insert{db.prepare("INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)")};
    Statement select{db.prepare("SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC")};
    Statement mark{db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1")};
    for (auto _ : state) {
        db.exec("DELETE FROM messages");
        db.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < kDrainMessages; ++i) {
            sqlite3_bind_text(insert.stmt, 1, "sender", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert.stmt, 2, kMessageBody, -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert.stmt, 3, now_secs());
            sqlite3_step(insert.stmt);
            sqlite3_reset(insert.stmt);
        }
        db.exec("COMMIT");

        auto start = std::chrono::steady_clock::now();
        db.exec("BEGIN IMMEDIATE");
        std::size_t bytes = 0;
        int rows = 0;
        while (sqlite3_step(select.stmt) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, 1) + sqlite3_column_bytes(select.stmt, 2));
            sqlite3_bind_int64(mark.stmt, 1, sqlite3_column_int64(select.stmt, 0));
            if (sqlite3_step(mark.stmt) != SQLITE_DONE) state.SkipWithError("update failed");
            sqlite3_reset(mark.stmt);
            ++rows;
        }
        sqlite3_reset(select.stmt);
        db.exec("COMMIT");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(bytes);
        if (rows != kDrainMessages) state.SkipWithError("drained the wrong number of rows");
    }
}

}  // namespace

struct FloorInsert::Impl {
    RawDb db;
    Statement insert;
    explicit Impl(const std::filesystem::path& path)
        : db(path),
          insert{db.prepare(kFloorInsert)} {}
};

FloorInsert::FloorInsert(const std::filesystem::path& db_path) : impl_(new Impl(db_path)) {}
FloorInsert::~FloorInsert() { delete impl_; }

bool FloorInsert::once() {
    auto* stmt = impl_->insert.stmt;
    sqlite3_bind_text(stmt, 1, "sender", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kMessageBody, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, now_secs());
    sqlite3_bind_int64(stmt, 4, 0);
    bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return done;
}

void register_floors() {
    add("floor/insert_persistent_full", insert_persistent_full);
    add("floor/insert_fresh_connection_held", insert_fresh_connection_held);
    add("floor/raw_wake", raw_wake);
    add("floor/exec_true", exec_true);
    add("floor/fdatasync_4k", fdatasync_4k);
    add_manual("floor/drain_1000_one_transaction", drain_1000_one_transaction);
}

}  // namespace bench
