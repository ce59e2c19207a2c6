/*
 * Exercises the perch message spool on a real database, each case in its own ScratchDir. Most
 * cases seed rows with insert, call a peek, drain, mark or count function, and then compare both
 * what it returned and what the table holds, which query_int reads with plain SQL. The helpers and
 * the spool functions each open the spool for themselves, so the steps of a case share state only
 * through the database on disk. ok unwraps each Result, so a failed step is reported with its own
 * error message.
 */
#include "common/spool.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/spool_compat.hpp"
#include "platform/platform.hpp"

namespace common::spool::tests {
namespace {

constexpr const char* kId = "perch";

// Rows go in with direct SQL so these cases never resolve the home directory (that would read the environment).
void insert(const std::filesystem::path& base, const std::string& from, const std::string& body, int deferred = 0) {
    // This connection closes on return, so the row is already committed when the next step opens
    // the spool. The statement leaves ttl_seconds and delivered to the column defaults. The fixed
    // created_at lies in the past, so the cases rely on the default ttl not expiring a row, since
    // peek_all purges expired rows before it reads.
    auto db = open_spool(kId, base);
    CHECK(db.has_value(), db.error().message);
    auto stmt = db->prepare("INSERT INTO messages (from_id, body, created_at, deferred) VALUES (?1, ?2, ?3, ?4)");
    CHECK(stmt.has_value(), stmt.error().message);
    stmt->bind(1, from).bind(2, body).bind(3, std::int64_t{1700000000}).bind(4, std::int64_t{deferred});
    auto ran = stmt->run();
    CHECK(ran.has_value(), ran.error().message);
}

// Reads the first column of the first row. open_spool also ensures the schema, so a query may name
// a migrated column such as deferred.
std::int64_t query_int(const std::filesystem::path& base, const std::string& sql) {
    auto db = open_spool(kId, base);
    CHECK(db.has_value(), db.error().message);
    auto stmt = db->prepare(sql);
    CHECK(stmt.has_value(), stmt.error().message);
    auto row = stmt->step();
    CHECK(row.has_value() && *row, "query returned no row: ", sql);
    // A value that cannot be read as an integer becomes -1, which no count or flag expected in
    // these cases equals, so it fails the comparison.
    return stmt->column_int64(0).value_or(-1);
}

// Moves the value out of a Result once the check has passed. For Result<void> the if constexpr
// drops the return statement, so the same helper serves calls that yield nothing.
template <class T>
T ok(platform::Result<T> result) {
    CHECK(result.has_value(), result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

VORN_CASE(common::spool, test_peek_all_returns_undelivered) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "hello");
    insert(scratch.path(), "bob", "world");
    auto entries = ok(peek_all(kId, scratch.path()));
    CHECK_EQ(entries.size(), 2u);
    CHECK_EQ(entries[0].from_id, "alice");
    CHECK_EQ(entries[0].body, "hello");
    CHECK_EQ(entries[1].from_id, "bob");
    CHECK_EQ(entries[1].body, "world");
    CHECK(entries[0].id < entries[1].id, "IDs should be ascending");
}

VORN_CASE(common::spool, test_peek_all_is_nondestructive) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "hello");
    insert(scratch.path(), "bob", "world");
    auto first = ok(peek_all(kId, scratch.path()));
    auto second = ok(peek_all(kId, scratch.path()));
    CHECK_EQ(first.size(), 2u);
    CHECK_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        CHECK_EQ(first[i].id, second[i].id);
        CHECK_EQ(first[i].body, second[i].body);
    }
    // Equal results from two peeks show only that they agree; the delivered flags are read
    // directly to show that neither peek set one.
    CHECK_EQ(query_int(scratch.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2);
}

VORN_CASE(common::spool, test_mark_delivered_excludes_from_peek) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "first");
    insert(scratch.path(), "bob", "second");
    auto entries = ok(peek_all(kId, scratch.path()));
    // Entries come in ascending id, so entries[0] is alice's row and only bob's "second" may
    // remain.
    ok(mark_delivered(kId, {entries[0].id}, scratch.path()));
    auto after = ok(peek_all(kId, scratch.path()));
    CHECK_EQ(after.size(), 1u);
    CHECK_EQ(after[0].body, "second");
}

VORN_CASE(common::spool, test_mark_delivered_empty_noop) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "hello");
    // An empty list must not be taken to mean every row: the one waiting message has to stay
    // visible.
    ok(mark_delivered(kId, {}, scratch.path()));
    CHECK_EQ(ok(peek_all(kId, scratch.path())).size(), 1u);
}

VORN_CASE(common::spool, test_pending_count_excludes_delivered) {
    check::ScratchDir scratch;
    for (const char* body : {"a", "b", "c"}) insert(scratch.path(), "x", body);
    CHECK_EQ(ok(pending_count(kId, scratch.path())), 3);
    auto db = ok(open_spool(kId, scratch.path()));
    // A new spool numbers its rows from 1, so this marks body "a" and the count falls from 3 to 2.
    // The update commits by itself, which lets pending_count see it through its own connection
    // while db is still open.
    ok(db.exec("UPDATE messages SET delivered = 1 WHERE id = 1"));
    CHECK_EQ(ok(pending_count(kId, scratch.path())), 2);
}

VORN_CASE(common::spool, test_schema_migration_idempotent) {
    check::ScratchDir scratch;
    // The returned connection is dropped at the end of this statement, so the next open meets a
    // spool whose schema already exists and must leave it usable.
    ok(open_spool(kId, scratch.path()));
    auto db = ok(open_spool(kId, scratch.path()));
    // Leaves out deferred on purpose: reading 0 back shows that the column exists after the second
    // open and defaults to an ordinary message.
    ok(db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('a', 'b', 1, 0, 0)"));
    CHECK_EQ(query_int(scratch.path(), "SELECT deferred FROM messages WHERE body = 'b'"), 0);
}

VORN_CASE(common::spool, test_drain_all_marks_delivered_not_delete) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "one");
    insert(scratch.path(), "bob", "two");
    CHECK_EQ(ok(drain_all(kId, scratch.path())).size(), 2u);
    // The second drain finds nothing because the first set delivered, not because the rows are
    // gone; the two counts below tell these apart.
    CHECK(ok(drain_all(kId, scratch.path())).empty());
    CHECK_EQ(query_int(scratch.path(), "SELECT COUNT(*) FROM messages"), 2, "rows should be retained, not deleted");
    CHECK_EQ(query_int(scratch.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2,
             "all rows should be marked delivered");
}

VORN_CASE(common::spool, test_drain_one_marks_delivered) {
    check::ScratchDir scratch;
    CHECK(!ok(drain_one(kId, scratch.path())).has_value(), "an empty spool drains nothing");
    insert(scratch.path(), "alice", "first");
    insert(scratch.path(), "bob", "second");
    auto text = ok(drain_one(kId, scratch.path()));
    CHECK(text.has_value());
    // A drained message is one string: the sender on a reply line, a line feed, then the body.
    CHECK_EQ(*text, "__REPLY_TO__:alice\nfirst");
    CHECK_EQ(query_int(scratch.path(), "SELECT delivered FROM messages WHERE body = 'first'"), 1);
    CHECK_EQ(query_int(scratch.path(), "SELECT delivered FROM messages WHERE body = 'second'"), 0);
}

VORN_CASE(common::spool, test_drain_all_skips_already_delivered) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "old");
    ok(drain_all(kId, scratch.path()));
    insert(scratch.path(), "bob", "new");
    auto texts = ok(drain_all(kId, scratch.path()));
    CHECK_EQ(texts.size(), 1u, "already-delivered messages should be skipped");
    CHECK_EQ(texts[0], "__REPLY_TO__:bob\nnew");
}

VORN_CASE(common::spool, test_spool_message_deferred_sets_flag) {
    check::EnvLock lock;
    check::ScratchDir scratch;
    // Goes through the real append instead of insert, so the flag read back was set by the code
    // under test.
    ok(spool_message_deferred(kId, "alice", "later", scratch.path()));
    CHECK_EQ(query_int(scratch.path(), "SELECT deferred FROM messages WHERE body = 'later'"), 1,
             "spool_message_deferred should set deferred=1");
}

VORN_CASE(common::spool, test_spool_message_default_not_deferred) {
    check::EnvLock lock;
    check::ScratchDir scratch;
    ok(spool_message(kId, "alice", "now", scratch.path()));
    CHECK_EQ(query_int(scratch.path(), "SELECT deferred FROM messages WHERE body = 'now'"), 0,
             "spool_message should default to deferred=0");
}

VORN_CASE(common::spool, test_drain_non_deferred_skips_deferred_rows) {
    check::ScratchDir scratch;
    insert(scratch.path(), "alice", "normal");
    insert(scratch.path(), "bob", "deferred-body", 1);
    auto texts = ok(drain_non_deferred(kId, scratch.path()));
    CHECK_EQ(texts.size(), 1u);
    // The length adds up as 13 for "__REPLY_TO__:", 5 for "alice", 1 for the line feed and 6 for
    // "normal".
    CHECK_EQ(texts[0].size(), 25u);
    CHECK_EQ(texts[0], "__REPLY_TO__:alice\nnormal");
    auto left = ok(peek_all(kId, scratch.path()));
    CHECK_EQ(left.size(), 1u);
    CHECK_EQ(left[0].body, "deferred-body");
}

VORN_CASE(common::spool, test_drain_non_deferred_empty_when_only_deferred) {
    check::ScratchDir scratch;
    insert(scratch.path(), "a", "d1", 1);
    insert(scratch.path(), "b", "d2", 1);
    CHECK(ok(drain_non_deferred(kId, scratch.path())).empty());
    // The filtered drain must leave the rows it passes over undelivered, or deferred messages
    // would be lost to later readers.
    CHECK_EQ(query_int(scratch.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2);
}

VORN_CASE(common::spool, test_pending_count_non_deferred_ignores_deferred) {
    check::ScratchDir scratch;
    insert(scratch.path(), "a", "d1", 1);
    insert(scratch.path(), "b", "d2", 1);
    insert(scratch.path(), "c", "n1", 0);
    // The filtered count sees only "n1", while pending_count takes both kinds, giving 1 and 3 for
    // the same rows.
    CHECK_EQ(ok(pending_count_non_deferred(kId, scratch.path())), 1);
    CHECK_EQ(ok(pending_count(kId, scratch.path())), 3);
}

VORN_CASE(common::spool, test_drain_all_still_returns_deferred) {
    check::ScratchDir scratch;
    insert(scratch.path(), "a", "deferred-body", 1);
    insert(scratch.path(), "b", "normal-body", 0);
    auto texts = ok(drain_all(kId, scratch.path()));
    CHECK_EQ(texts.size(), 2u, "drain_all must remain unfiltered (hook-path semantics)");
    // The deferred row was inserted first and must come out first: order follows insertion, not
    // kind.
    CHECK(texts[0].find("deferred-body") != std::string::npos, "drain_all must remain unfiltered (hook-path semantics)");
    CHECK(texts[1].find("normal-body") != std::string::npos, "drain_all must remain unfiltered (hook-path semantics)");
}

VORN_CASE(common::spool, test_schema_migration_adds_deferred_column_idempotent) {
    check::ScratchDir scratch;
    ok(open_spool(kId, scratch.path()));
    auto db = ok(open_spool(kId, scratch.path()));
    // Stores an explicit 1, so reading it back shows that the column keeps a given value and does
    // not merely supply its default.
    ok(db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
               "VALUES ('a', 'six', 1, 0, 0, 1)"));
    CHECK_EQ(query_int(scratch.path(), "SELECT deferred FROM messages WHERE body = 'six'"), 1);
}

}  // namespace common::spool::tests
