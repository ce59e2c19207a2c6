/*
 * Exercises the spool's append, peek, count, mark and drain functions against real SQLite files
 * under scratch directories. Rows come in through the append functions or, where an age, a time to
 * live or an older table is needed, through raw SQL. Results are then read back through the public
 * readers, through SQL on the same file, or from the size of the write-ahead log. Order within a
 * case matters: a drain marks what it returns as delivered and deletes expired rows, so a count or
 * peek placed after it sees a different spool. The later cases add threads, held locks, damaged
 * files and deadlines.
 */
#include "common/spool.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/clock.hpp"
#include "compat/clock_compat.hpp"
#include "compat/spool_compat.hpp"
#include "sqlite/schema.hpp"
#include "sqlite/snapshot.hpp"

namespace common::spool::tests {
namespace {

// Also the name of the directory below the base, so the raw file that several cases open
// themselves is <base>/perch/spool.db.
constexpr const char* kId = "perch";

// Goes through open_spool, so the table and its columns exist before the SQL runs. The connection
// closes on return, and later calls must find the rows in the file or its log.
void exec(const std::filesystem::path& base, const std::string& sql) {
    auto db = open_spool(kId, base);
    CHECK(db.has_value(), db.error().message);
    auto done = db->exec(sql);
    CHECK(done.has_value(), done.error().message);
}

// Keeps the order of the entries, so comparing the result with a list checks the order of delivery
// as well as the contents.
std::vector<std::string> bodies(const std::vector<SpoolEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.body);
    return out;
}

}  // namespace

// The statements keep their results beside the partial indexes: every kind of row (waiting, deferred, delivered,
// with a time to live that ran out, or still running) in one spool, checked through every reader.
VORN_CASE(common::spool, statements_keep_their_rows_with_ttl_deferred_and_delivered_rows) {
    check::ScratchDir scratch;
    // Read once, so that the ages of all rows are measured from the same second.
    auto now = clock::now_secs();
    struct Row {
        const char* body;
        // age is in seconds before now, and a ttl of 0 means the row does not expire. The last two
        // are the column values 0 or 1.
        std::int64_t age, ttl, delivered, deferred;
    };
    // A row is expired when created_at + ttl_seconds < now: "expired" ends at now - 11 + 10 = now
    // - 1 and is gone, "ends-soon" at now - 95 + 100 = now + 5, which leaves five seconds for the
    // case to run. Ids follow the order of this list, and so do the expected results.
    const Row rows[] = {
        {"plain", 5, 0, 0, 0},         {"deferred", 5, 0, 0, 1},      {"expired", 11, 10, 0, 0},
        {"ends-soon", 95, 100, 0, 0},  {"delivered", 5, 0, 1, 0},     {"expired-delivered", 100, 5, 1, 0},
        {"ttl-deferred", 5, 1000, 0, 1}, {"expired-deferred", 50, 1, 0, 1}, {"plain-2", 1, 0, 0, 0},
    };
    for (const auto& r : rows) {
        auto db = open_spool(kId, scratch.path());
        auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
                                  "VALUES ('s', ?1, ?2, ?3, ?4, ?5)");
        insert->bind(1, std::string(r.body)).bind(2, now - r.age).bind(3, r.ttl).bind(4, r.delivered).bind(5, r.deferred);
        CHECK(insert->run().has_value(), r.body);
    }
    // The counts do not purge, so they come first.
    CHECK_EQ(*pending_count(kId, scratch.path()), 5);
    // Of the nine rows, two are delivered and two more have expired while waiting, which leaves
    // five. "deferred" and "ttl-deferred" drop out here, leaving three.
    CHECK_EQ(*pending_count_non_deferred(kId, scratch.path()), 3);
    auto peeked = peek_all(kId, scratch.path());
    CHECK(peeked.has_value());
    CHECK(bodies(*peeked) == std::vector<std::string>({"plain", "deferred", "ends-soon", "ttl-deferred", "plain-2"}),
          "peek_all returned the wrong rows");
    // Each drained text carries its sender on a first line of its own, ahead of the body. The
    // deferred rows must stay waiting, as the count of 2 after this shows.
    auto plain = drain_non_deferred(kId, scratch.path());
    CHECK(plain && *plain == std::vector<std::string>({"__REPLY_TO__:s\nplain", "__REPLY_TO__:s\nends-soon",
                                                        "__REPLY_TO__:s\nplain-2"}));
    CHECK_EQ(*pending_count(kId, scratch.path()), 2);
    auto rest = drain_all(kId, scratch.path());
    CHECK(rest && *rest == std::vector<std::string>({"__REPLY_TO__:s\ndeferred", "__REPLY_TO__:s\nttl-deferred"}));
    auto db = open_spool(kId, scratch.path());
    // The inner query fixes the order before group_concat joins the bodies. Drained rows are still
    // stored, only marked, while the purge took three rows whatever their delivered and deferred
    // flags: "expired", "expired-delivered" and "expired-deferred".
    auto left = db->prepare("SELECT group_concat(body, ',') FROM (SELECT body FROM messages ORDER BY id)");
    CHECK(left->step().value_or(false));
    CHECK_EQ(left->column_text(0).value_or(""), "plain,deferred,ends-soon,delivered,ttl-deferred,plain-2",
             "only the expired rows may be gone");
}

// Delivered rows stay for good, so the readers must not scan them: the drains and counts read the index of
// waiting rows, the purge the index of expiring ones. An older spool gets both on its next open.
VORN_CASE(common::spool, readers_use_the_partial_indexes_also_on_an_older_spool) {
    check::ScratchDir scratch;
    // SQLite creates a missing database file but not its directory.
    std::filesystem::create_directories(scratch.path() / kId);
    {
        // Opened below open_spool, which would add the missing parts at once. This table has
        // neither delivered nor deferred, so the index of waiting rows can only be made after its
        // column has been added.
        auto db = sqlite::Db::open(scratch.path() / kId / "spool.db");
        CHECK(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)")
                  .has_value());
    }
    auto db = open_spool(kId, scratch.path());
    CHECK(db.has_value(), db.error().message);
    // Gives an empty string when there is no such index. The stored statement is compared as text,
    // so rewording an index fails here even if it would serve the same queries.
    auto index_sql = [&](const char* name) {
        auto stmt = db->prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
        stmt->bind(1, std::string(name));
        return stmt->step().value_or(false) ? stmt->column_text(0).value_or("") : std::string();
    };
    CHECK_EQ(index_sql("messages_waiting"), "CREATE INDEX messages_waiting ON messages(id) WHERE delivered = 0");
    CHECK_EQ(index_sql("messages_expiry"),
             "CREATE INDEX messages_expiry ON messages(created_at + ttl_seconds) WHERE ttl_seconds > 0");
    // SQLite uses a partial index only when the query's own WHERE implies the index's condition.
    // That is why the DELETE repeats ttl_seconds > 0, and why created_at + ttl_seconds must be
    // spelled as the indexed expression.
    const std::pair<const char*, const char*> plans[] = {
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1", "messages_waiting"},
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC", "messages_waiting"},
        {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
         "messages_waiting"},
        {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC", "messages_waiting"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
         "messages_waiting"},
        {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
         "ttl_seconds >= ?1)",
         "messages_waiting"},
        {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", "messages_expiry"},
    };
    for (const auto& [sql, index] : plans) {
        // Only plans the statement, so nothing is deleted and ?1 can stay unbound. Column 3 of
        // each plan row is the readable detail that names the index in use.
        auto plan = db->prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
        CHECK(plan.has_value(), sql);
        std::string details;
        while (plan->step().value_or(false)) details += plan->column_text(3).value_or("") + "; ";
        CHECK(details.find(index) != std::string::npos, sql, " is planned as: ", details);
    }
}

// An idle connection held by the perch's own loop blocks no writer, and its close leaves the log that holds
// the messages in place for the next opener.
VORN_CASE(common::spool, held_connection_blocks_no_writer_and_close_keeps_the_log) {
    check::ScratchDir scratch;
    auto held = open_spool(kId, scratch.path());
    CHECK(held.has_value());
    CHECK(spool_message(kId, "alice", "one", scratch.path()).has_value());
    CHECK(spool_message_deferred(kId, "bob", "two", scratch.path()).has_value());
    // Alice's message has id 1, being the first row of a new spool. With it marked, the drain must
    // return Bob's alone, deferred or not.
    CHECK(mark_delivered(kId, {1}, scratch.path()).has_value());
    auto drained = drain_all(kId, scratch.path());
    CHECK(drained && *drained == std::vector<std::string>({"__REPLY_TO__:bob\ntwo"}));
    CHECK(spool_message(kId, "carol", "three", scratch.path()).has_value());
    // Assigning an error destroys the connection inside the result, which closes it at this point
    // rather than at the end of the case.
    held = std::unexpected(platform::Error{"closed"});
    auto wal = scratch.path() / kId / "spool.db-wal";
    CHECK(platform::file_size(wal).value_or(0) > 0, "closing must not checkpoint the log away");
    CHECK_EQ(*pending_count(kId, scratch.path()), 1);
}

// Every later reader, shared or read-only, finds what appends with no connection held stored; a held connection
// sees the appends made beside it.
VORN_CASE(common::spool, appends_are_read_by_every_later_reader) {
    check::ScratchDir scratch;
    const auto path = scratch.path() / kId / "spool.db";
    CHECK(spool_message(kId, "alice", "one", scratch.path()).has_value());
    // read_existing takes the presence of -shm as the sign that the log is in play. Without it and
    // with an empty log it would read the database file alone, and rows still in the log would be
    // missed.
    CHECK(platform::exists(path.string() + "-shm"));
    CHECK(spool_message(kId, "bob", "two", scratch.path()).has_value());
    std::int64_t seen = 0;
    // Errors are passed out through the result, so a failed read is reported with its message and
    // not as a wrong count.
    auto read = sqlite::read_existing(path, [&](sqlite::Db& db) -> Result<void> {
        auto count = db.prepare("SELECT COUNT(*) FROM messages");
        if (!count) return std::unexpected(count.error());
        if (auto row = count->step(); !row) return std::unexpected(row.error());
        seen = count->column_int64(0).value_or(-1);
        return {};
    });
    CHECK(read.has_value(), read ? "" : read.error().message);
    CHECK_EQ(seen, 2);
    auto held = Spool::open(kId, scratch.path());
    CHECK(held.has_value());
    CHECK_EQ(*held->pending_count(), 2);
    CHECK(spool_message(kId, "carol", "three", scratch.path()).has_value());
    // Had the first count left its read transaction open, this connection would still see the old
    // snapshot and answer 2.
    CHECK_EQ(*held->pending_count(), 3);
}

// With a new connection per append and none held, SQLite's own checkpoint would never restart the log (each
// opener rebuilds its index from the log and forgets what was copied), so it would grow without end.
VORN_CASE(common::spool, log_stays_short_with_a_connection_per_append) {
    check::ScratchDir scratch;
    for (int i = 0; i < 400; ++i) {
        CHECK(spool_message(kId, "s", "message " + std::to_string(i), scratch.path()).has_value());
    }
    // One log frame is a page of 4096 bytes, SQLite's default size, plus a header of 24; the log
    // itself starts with 32 bytes. The limit of 72 frames is twice kCheckpointFrames, 64, plus
    // eight for the commit that crosses it: 32 + 72 * 4120 = 296672 bytes. At about three frames
    // per append, 400 appends without a restart would leave nearly 5 MB.
    constexpr std::uint64_t kFrame = 4096 + 24;
    auto size = platform::file_size(scratch.path() / kId / "spool.db-wal");
    CHECK(size.has_value());
    CHECK(*size <= 32 + 72 * kFrame, "log of ", *size, " bytes after 400 appends");
    // Keeping the log short must not cost a message.
    CHECK_EQ(*pending_count(kId, scratch.path()), 400);
}

// Emptying the log after a checkpoint keeps its blocks, so the appends after it overwrite them instead of growing
// the file again (a sync that extends a file also commits the file system's journal).
VORN_CASE(common::spool, an_emptied_log_is_written_over_not_grown) {
    check::ScratchDir scratch;
    const auto log = scratch.path() / kId / "spool.db-wal";
    std::uint64_t last = 0;
    int grew = 0;
    for (int i = 0; i < 300; ++i) {
        CHECK(spool_message(kId, "s", "message " + std::to_string(i), scratch.path()).has_value());
        auto size = platform::file_size(log);
        CHECK(size.has_value());
        CHECK(*size >= last, "the log shrank from ", last, " to ", *size, " bytes at append ", i);
        // Growth counts only from append 100 on, so the log's first growth to its working length
        // is not held against the limit.
        if (i >= 100 && *size > last) ++grew;
        last = *size;
    }
    // Cut to nothing at each checkpoint, the log would grow at nearly every append; kept, only when a commit
    // writes more pages than the one before it.
    CHECK(grew <= 20, "the log grew at ", grew, " of the last 200 appends");
    CHECK_EQ(*pending_count(kId, scratch.path()), 300);
}

VORN_CASE(common::spool, expired_rows_are_purged_never_counted_or_returned) {
    check::ScratchDir scratch;
    auto now = clock::now_secs();
    // "expired" ended at now - 1. "forever" is far older but has no time to live, and "edge" runs
    // until now + 90.
    exec(scratch.path(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'expired', " +
                             std::to_string(now - 11) + ", 10), ('b', 'forever', " + std::to_string(now - 100000) +
                             ", 0), ('c', 'edge', " + std::to_string(now - 10) + ", 100)");
    CHECK_EQ(*pending_count(kId, scratch.path()), 2);
    auto peeked = peek_all(kId, scratch.path());
    CHECK(peeked && peeked->size() == 2 && (*peeked)[0].body == "forever" && (*peeked)[1].body == "edge");
    auto drained = drain_all(kId, scratch.path());
    CHECK(drained && drained->size() == 2);
    // Asked of the table directly, because the readers filter expired rows out and would hide one
    // that was never deleted.
    auto db = open_spool(kId, scratch.path());
    auto stmt = db->prepare("SELECT COUNT(*) FROM messages WHERE body = 'expired'");
    CHECK(stmt->step().value_or(false));
    CHECK_EQ(stmt->column_int64(0).value_or(-1), 0, "the expired row must be deleted");
}

// A spool lacking any one part of what open_spool makes gets that part on its next open, whatever else it has.
VORN_CASE(common::spool, a_spool_missing_one_part_of_its_schema_gets_it_on_open) {
    // The %s is filled in by the lambda below with string replacement, not by a format function.
    constexpr const char* kFullTable =
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0%s)";
    constexpr const char* kWaiting = "CREATE INDEX messages_waiting ON messages(id) WHERE delivered = 0";
    constexpr const char* kExpiry =
        "CREATE INDEX messages_expiry ON messages(created_at + ttl_seconds) WHERE ttl_seconds > 0";
    auto table = [&](bool deferred) {
        std::string sql = kFullTable;
        sql.replace(sql.find("%s"), 2, deferred ? ", deferred INTEGER NOT NULL DEFAULT 0" : "");
        return sql;
    };
    // Each case leaves out exactly one part, so an open that takes one part as proof of the others
    // fails in at least one of them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"no deferred column", {table(false), kWaiting, kExpiry}},
        {"no index of waiting rows", {table(true), kExpiry}},
        {"no index of expiring rows", {table(true), kWaiting}},
    };
    for (const auto& [what, statements] : cases) {
        check::ScratchDir scratch;
        std::filesystem::create_directories(scratch.path() / kId);
        {
            auto db = sqlite::Db::open(scratch.path() / kId / "spool.db");
            CHECK(db.has_value());
            for (const auto& sql : statements) CHECK(db->exec(sql).has_value(), what, ": ", sql);
        }
        // This append is the first to open the incomplete spool, so the repair has to happen
        // before its insert, which needs the deferred column.
        CHECK(spool_message_deferred(kId, "alice", "later", scratch.path()).has_value(), what);
        auto db = open_spool(kId, scratch.path());
        CHECK(db.has_value(), what);
        auto indexes = sqlite::index_names(*db, "messages");
        CHECK(indexes.has_value(), what);
        for (const char* name : {"messages_waiting", "messages_expiry"}) {
            CHECK(std::find(indexes->begin(), indexes->end(), name) != indexes->end(), what, ": no ", name);
        }
        // Zero here and one below show that the message was stored as deferred, not merely that
        // the column exists.
        CHECK_EQ(*pending_count_non_deferred(kId, scratch.path()), 0, what);
        CHECK_EQ(*pending_count(kId, scratch.path()), 1, what);
    }
}

// The row is older than the delivered and deferred columns. It must read as 0 in both: a NULL
// would match neither delivered = 0 nor deferred = 0, and the message would never be delivered.
VORN_CASE(common::spool, old_database_migrates_with_zero_defaults) {
    check::ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / kId);
    {
        auto db = sqlite::Db::open(scratch.path() / kId / "spool.db");
        CHECK(db.has_value());
        CHECK(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                       "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'legacy', 1)")
                  .has_value());
    }
    // This count is the first call to open the old file, so the columns are added here.
    CHECK_EQ(*pending_count_non_deferred(kId, scratch.path()), 1);
    auto drained = drain_non_deferred(kId, scratch.path());
    CHECK(drained && drained->size() == 1 && (*drained)[0] == "__REPLY_TO__:old\nlegacy");
}

// With no sender to reply to, the text has no __REPLY_TO__ line at all, not one with an empty
// name.
VORN_CASE(common::spool, empty_sender_drains_body_alone) {
    check::ScratchDir scratch;
    exec(scratch.path(), "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'just body', 1)");
    auto text = drain_one(kId, scratch.path());
    // The outer result tells an error and the inner optional an empty spool, so both layers are
    // checked before the text.
    CHECK(text && *text == std::optional<std::string>("just body"));
}

VORN_CASE(common::spool, concurrent_drains_never_share_a_message) {
    check::ScratchDir scratch;
    constexpr int kMessages = 200;
    std::string values;
    // One INSERT stores all the rows before a thread starts, so an empty answer from drain_one
    // means that the work is done.
    for (int i = 0; i < kMessages; ++i) values += (i ? "," : "") + std::string("('s', 'm") + std::to_string(i) + "', 1)";
    exec(scratch.path(), "INSERT INTO messages (from_id, body, created_at) VALUES " + values);
    std::vector<std::string> got[4];
    std::vector<std::thread> threads;
    for (auto& bucket : got) {
        // Each thread fills a bucket of its own, so the vectors need no lock, and they are read
        // only after the joins.
        threads.emplace_back([&bucket, &scratch] {
            for (;;) {
                auto one = drain_one(kId, scratch.path());
                // An error ends the thread just as an empty spool does. If messages are left
                // behind that way, the total below falls short.
                if (!one || !*one) return;
                bucket.push_back(**one);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The multiset keeps repeats and the set drops them, and both counts are needed: with m7
    // delivered twice and m8 lost, the total would still be 200 but the distinct count only 199.
    std::multiset<std::string> all;
    for (auto& bucket : got) all.insert(bucket.begin(), bucket.end());
    std::set<std::string> distinct(all.begin(), all.end());
    CHECK_EQ(all.size(), static_cast<std::size_t>(kMessages), "every message delivered exactly once");
    CHECK_EQ(distinct.size(), all.size(), "no message delivered twice");
}

VORN_CASE(common::spool, corrupt_database_is_an_error_value) {
    check::ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / kId);
    // A page of x has no SQLite header. Both calls must report that, since an empty drain or a
    // count of 0 would pass for a spool without mail.
    CHECK(platform::write_file(scratch.path() / kId / "spool.db", std::string(4096, 'x')).has_value());
    CHECK(!drain_all(kId, scratch.path()).has_value());
    CHECK(!pending_count(kId, scratch.path()).has_value());
}

VORN_CASE(common::spool, locked_database_fails_after_the_busy_timeout) {
    check::ScratchDir scratch;
    auto holder = open_spool(kId, scratch.path());
    CHECK(holder.has_value());
    // A drain has to write, both to purge and to mark rows, so a held write lock stops it.
    CHECK(holder->exec("BEGIN EXCLUSIVE").has_value());
    auto start = std::chrono::steady_clock::now();
    auto drained = drain_all(kId, scratch.path());
    auto waited = std::chrono::steady_clock::now() - start;
    CHECK(!drained.has_value(), "a locked spool must not drain silently");
    // No BusyDeadline lives on this thread, so the wait is the full 5000 ms of kBusyTimeoutMs. The
    // limit sits half a second lower to allow for timer slack, and the case takes about five
    // seconds to run.
    CHECK(waited >= std::chrono::milliseconds(4500), "gave up before the busy timeout");
}

VORN_CASE(common::spool, append_marks_has_messages_in_the_given_base) {
    check::ScratchHome scratch;
    auto base = scratch.path() / "vornery";
    CHECK(spool_message("alpha", "bob", "hi", base).has_value());
    CHECK(platform::exists(base / "alpha" / ".has-messages"));
    auto elsewhere = scratch.path() / "elsewhere";
    // A second base, with the other append function, shows that the marker follows the base passed
    // in. Nothing for beta may turn up under the first one.
    CHECK(spool_message_deferred("beta", "bob", "hi", elsewhere).has_value());
    CHECK(platform::exists(elsewhere / "beta" / ".has-messages"), "the marker belongs beside the spool it announces");
    CHECK(!platform::exists(base / "beta"), "the marker never creates a perch directory");
}

VORN_CASE(common::spool, append_needs_no_home) {
    // With no variable naming a home, a home lookup would stop the process after the message was stored.
    check::EnvLock lock;
    // The environment belongs to the whole process, so its state is recorded before the loop below
    // removes the variables. Both lists name the same five and must be changed together.
    check::EnvSnapshot snapshot{"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"};
    check::ScratchDir scratch;
    for (const char* name : {"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) platform::env_remove(name);
    CHECK(spool_message("alpha", "bob", "hi", scratch.path()).has_value());
    CHECK(platform::exists(scratch.path() / "alpha" / ".has-messages"));
}

// A spool held across deadlines waits by the one in force at each call: opened with almost no time left, it still
// waits out a writer when marking is given time of its own.
VORN_CASE(common::spool, a_held_spool_waits_by_the_deadline_of_each_call) {
    check::ScratchDir scratch;
    const auto base = scratch.path();
    CHECK(spool_message(kId, "bob", "hi", base).has_value());
    // Peeking supplies the id to mark and leaves the row waiting.
    auto rows = peek_all(kId, base);
    CHECK(rows && rows->size() == 1);
    // Declared outside the block, so that the spool outlives the deadline it is opened under.
    std::optional<Spool> spool;
    {
        // Caps the busy timeout set at open to 5 ms at most, far less than the 300 ms for which
        // the writer below holds its lock.
        sqlite::BusyDeadline nearly_over(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        auto opened = Spool::open(kId, base);
        CHECK(opened.has_value(), opened.error().message);
        spool.emplace(std::move(*opened));
    }
    // Opened after the short deadline has ended, so this connection gets the usual timeout. BEGIN
    // IMMEDIATE takes the write lock without writing anything.
    auto holder = open_spool(kId, base);
    CHECK(holder.has_value(), holder.error().message);
    CHECK(holder->exec("BEGIN IMMEDIATE").has_value());
    // The holder's connection is used from this thread alone until the join.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->exec("COMMIT");
    });
    platform::Result<void> marked;
    {
        // The ten seconds are clamped to the usual 5000 ms, still ample for a lock held for 300.
        // Marking succeeds only if the call renews the timeout the connection got at open, as
        // Db::follow_busy_deadline does.
        sqlite::BusyDeadline marking(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        marked = spool->mark_delivered({rows->front().id});
    }
    // Joined before the result is checked, because destroying a thread that is still joinable ends
    // the process.
    release.join();
    CHECK(marked.has_value(), "marking gave up while the writer held the spool: ", marked ? "" : marked.error().message);
    CHECK_EQ(pending_count(kId, base).value_or(-1), 0);
}

}  // namespace common::spool::tests
