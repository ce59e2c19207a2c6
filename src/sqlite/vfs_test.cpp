#include "sqlite/vfs.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"
#include "sqlite/db.hpp"
#include "sqlite/schema.hpp"

namespace common::sqlite::tests {
namespace {

// What one xOpen received.
struct Opened {
    std::string name;
    int flags;
};

// A pass-through VFS over SQLite's default that records every xOpen it receives. Registered under a name of its
// own (never as the default), so only the connections a case opens through it, or through a shim over it, use
// it.
class SpyVfs {
public:
    explicit SpyVfs(std::string name) : name_(std::move(name)), real_(sqlite3_vfs_find(nullptr)) {
        if (real_ == nullptr) return;
        layout_.vfs = *real_;
        layout_.vfs.zName = name_.c_str();
        layout_.vfs.pNext = nullptr;
        layout_.vfs.xOpen = &SpyVfs::open;
        layout_.spy = this;
        registered_ = sqlite3_vfs_register(&layout_.vfs, 0) == SQLITE_OK;
    }
    SpyVfs(const SpyVfs&) = delete;
    SpyVfs& operator=(const SpyVfs&) = delete;
    ~SpyVfs() {
        if (registered_) sqlite3_vfs_unregister(&layout_.vfs);
    }

    sqlite3_vfs* vfs() { return registered_ ? &layout_.vfs : nullptr; }
    const char* name() const { return registered_ ? name_.c_str() : nullptr; }

    // The flags of the opens of write-ahead logs and of all other files recorded since the last call.
    struct Taken {
        std::vector<int> log;
        std::vector<int> other;
    };
    Taken take() {
        std::lock_guard lock(mutex_);
        Taken taken;
        for (const auto& opened : opens_) {
            ((opened.flags & SQLITE_OPEN_WAL) != 0 ? taken.log : taken.other).push_back(opened.flags);
        }
        opens_.clear();
        return taken;
    }

private:
    // The registered VFS first, so that the pointer xOpen receives leads back to the spy.
    struct Layout {
        sqlite3_vfs vfs;
        SpyVfs* spy;
    };

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        SpyVfs* spy = reinterpret_cast<Layout*>(vfs)->spy;
        {
            std::lock_guard lock(spy->mutex_);
            spy->opens_.push_back({name != nullptr ? name : "", flags});
        }
        return spy->real_->xOpen(spy->real_, name, file, flags, out_flags);
    }

    std::string name_;
    sqlite3_vfs* real_;
    Layout layout_{};
    bool registered_ = false;
    std::mutex mutex_;
    std::vector<Opened> opens_;
};

// Opens the database as the spool and the registry are opened, through the VFS named `vfs`, runs `sql` and
// closes it again.
void open_and_run(const std::filesystem::path& path, const char* vfs, const char* sql) {
    auto db = Db::open_with_vfs(path, vfs);
    CHECK(db.has_value(), db ? "" : db.error().message);
    auto ran = db->exec(sql);
    CHECK(ran.has_value(), ran ? "" : ran.error().message);
}

// The rows of t, read by a new connection through the VFS named `vfs`.
std::int64_t count_rows(const std::filesystem::path& path, const char* vfs) {
    auto db = Db::open_with_vfs(path, vfs);
    CHECK(db.has_value(), db ? "" : db.error().message);
    auto count = db->prepare("SELECT COUNT(*) FROM t");
    CHECK(count.has_value() && count->step().value_or(false), "the table must be readable");
    return count->column_int64(0).value_or(-1);
}

// The first 32 bytes of the log.
std::string log_header(const std::filesystem::path& path) {
    auto bytes = platform::read_file(path.string() + "-wal");
    CHECK(bytes.has_value() && bytes->size() >= 32, "the log must have a header");
    return bytes->substr(0, 32);
}

// A write-ahead log's header as the file format defines it: magic 0x377f0682 or 0x377f0683 (whose low bit says
// that the checksum reads big-endian words), version 3007000, and a checksum of the first 24 bytes.
bool valid_log_header(const std::string& header) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
    auto be = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
    auto le = [&](std::size_t i) { return byte(i + 3) << 24 | byte(i + 2) << 16 | byte(i + 1) << 8 | byte(i); };
    const std::uint32_t magic = be(0);
    if ((magic & ~1u) != 0x377f0682 || be(4) != 3007000) return false;
    std::uint32_t s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < 24; i += 8) {
        s1 += ((magic & 1u) != 0 ? be(i) : le(i)) + s2;
        s2 += ((magic & 1u) != 0 ? be(i + 4) : le(i + 4)) + s1;
    }
    return be(24) == s1 && be(28) == s2;
}

std::uint64_t log_size(const std::filesystem::path& path) {
    return platform::file_size(path.string() + "-wal").value_or(0);
}

}  // namespace

// The shim exists so that a connection to a log that already holds frames does not sync the log's directory at
// its first commit, which SQLite does for every connection that opened its log with the create flag. So the
// base sees the create flag taken off exactly there: a missing log and an empty one are opened as SQLite asks,
// and every other file of the database is opened with the very flags SQLite gives. A log the shim emptied keeps
// its bytes, so it counts as one with frames.
VORN_CASE(common::sqlite, shim_takes_the_create_flag_off_only_a_log_that_holds_frames) {
    check::ScratchDir scratch;
    const auto path = scratch.path() / "spool.db";
    SpyVfs spy("vorn-test-spy");
    CHECK(spy.name() != nullptr, "the spy must register");
    VfsShim shim(spy.vfs(), "vorn-test-shim-over-spy");
    CHECK(shim.name() != nullptr, "the shim must register over the spy");
    constexpr int kCreate = SQLITE_OPEN_CREATE;

    // A new database: there is no log yet, and the base must create it.
    open_and_run(path, shim.name(), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
    auto created = spy.take();
    CHECK(!created.log.empty(), "the connection must open its log");
    for (int flags : created.log) CHECK((flags & kCreate) != 0, "a missing log is opened with the create flag");
    CHECK(log_size(path) > 0, "closing leaves the committed frames in the log");

    // A log with frames: what SQLite asks for, seen without the shim, and what the base gets beneath it.
    open_and_run(path, spy.name(), "INSERT INTO t VALUES (2)");
    auto asked = spy.take();
    open_and_run(path, shim.name(), "INSERT INTO t VALUES (3)");
    auto shimmed = spy.take();
    CHECK(!asked.log.empty() && !shimmed.log.empty(), "both connections must open the log");
    for (int flags : asked.log) CHECK((flags & kCreate) != 0, "SQLite asks to create even a log with frames");
    for (int flags : shimmed.log) {
        CHECK_EQ(flags, asked.log.front() & ~kCreate);
    }
    CHECK(shimmed.other == asked.other, "every other file is opened with SQLite's own flags");

    // A truncating checkpoint beneath the shim keeps the log's blocks and writes the header of a log without
    // frames: valid (a reader that took it for damage or for the old log would go wrong), with new salts (a reader
    // that remembers the old ones must see that the log changed). Then the log is opened without the create flag,
    // the next commit writes over the old blocks, and SQLite without the shim reads every row.
    const auto full = log_size(path);
    const auto old_header = log_header(path);
    CHECK(valid_log_header(old_header), "the header SQLite wrote must read as valid");
    open_and_run(path, shim.name(), "PRAGMA wal_checkpoint(TRUNCATE)");
    CHECK_EQ(log_size(path), full, "the emptied log keeps its size");
    const auto header = log_header(path);
    CHECK(valid_log_header(header), "the emptied log's header must be a valid one");
    CHECK(header.substr(8, 4) == old_header.substr(8, 4), "the page size is kept");
    CHECK(header.substr(16, 8) != old_header.substr(16, 8), "the salts must change");
    CHECK_EQ(count_rows(path, spy.name()), 3);
    (void)spy.take();
    open_and_run(path, shim.name(), "INSERT INTO t VALUES (4)");
    auto reused = spy.take();
    CHECK(!reused.log.empty(), "the connection must open the log");
    for (int flags : reused.log) CHECK_EQ(flags, asked.log.front() & ~kCreate);
    CHECK_EQ(log_size(path), full, "the next commit writes over the old blocks");
    CHECK_EQ(count_rows(path, spy.name()), 4);

    // An empty log, as SQLite's own truncating checkpoint leaves it: opened as SQLite asks, create flag and all.
    open_and_run(path, spy.name(), "PRAGMA wal_checkpoint(TRUNCATE)");
    (void)spy.take();
    CHECK(platform::exists(path.string() + "-wal") && log_size(path) == 0, "the checkpoint must leave an empty log");
    open_and_run(path, shim.name(), "INSERT INTO t VALUES (5)");
    auto emptied = spy.take();
    CHECK(!emptied.log.empty(), "the connection must open the log");
    for (int flags : emptied.log) CHECK_EQ(flags, asked.log.front());
    CHECK_EQ(count_rows(path, shim.name()), 5);
}

// The first connection to attach to a shared index finds whatever the last one left, possibly an index of an
// older log (the file kept from before later commits, as after a crash); it must take none of it and rebuild the
// index from the log, or it would read the old rows only and write over committed frames.
VORN_CASE(common::sqlite, the_first_opener_rebuilds_a_stale_shared_index) {
    check::ScratchDir scratch;
    const auto path = scratch.path() / "spool.db";
    const auto index = path.string() + "-shm";
    open_and_run(path, vfs_name(), "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)");
    auto stale = platform::read_file(index);
    CHECK(stale.has_value() && !stale->empty(), "closing leaves the shared index");
    open_and_run(path, vfs_name(), "INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)");
    CHECK(platform::write_file(index, *stale).has_value());
    CHECK_EQ(count_rows(path, vfs_name()), 3);
    open_and_run(path, vfs_name(), "INSERT INTO t VALUES (4)");
    auto db = Db::open(path);
    CHECK(db.has_value());
    auto check = quick_check(*db);
    CHECK(check && *check == "ok", check ? *check : check.error().message);
    CHECK_EQ(count_rows(path, vfs_name()), 4);
}

// A database's path is taken as given when it is absolute and plain; "." and ".." still lead to the one file
// with its side files beside it, and a database file that is a link is refused, not followed.
VORN_CASE(common::sqlite, database_paths_with_dots_open_and_a_linked_database_is_refused) {
    check::ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / "sub");
    const auto real = scratch.path() / "spool.db";
    open_and_run(scratch.path() / "sub" / ".." / "." / "spool.db", vfs_name(), "CREATE TABLE t (x INTEGER)");
    open_and_run(real, vfs_name(), "INSERT INTO t VALUES (1)");
    CHECK(platform::exists(real.string() + "-wal"), "the log lies beside the database");
    CHECK(!platform::exists(scratch.path() / "sub" / "spool.db-wal"), "and nowhere else");
    CHECK_EQ(count_rows(scratch.path() / "sub" / ".." / "spool.db", vfs_name()), 1);
    if (platform::system_name() != "linux") return;  // links need rights there that tests do not have
    std::filesystem::create_symlink(real, scratch.path() / "link.db");
    auto linked = Db::open(scratch.path() / "link.db");
    CHECK(!linked.has_value(), "a database that is a link must not be opened");
    CHECK_EQ(count_rows(real, vfs_name()), 1);
}

}  // namespace common::sqlite::tests
