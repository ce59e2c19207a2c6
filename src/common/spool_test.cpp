#include "common/spool.hpp"

#include <set>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/clock.hpp"

namespace common::spool::tests {
namespace {

constexpr const char* kId = "perch";

void exec(const std::filesystem::path& base, const std::string& sql) {
    auto db = open_spool(kId, base);
    CHECK(db.has_value(), db.error().message);
    auto done = db->exec(sql);
    CHECK(done.has_value(), done.error().message);
}

}  // namespace

VORN_CASE(common::spool, expired_rows_are_purged_never_counted_or_returned) {
    check::ScratchDir scratch;
    auto now = clock::now_secs();
    exec(scratch.path(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'expired', " +
                             std::to_string(now - 11) + ", 10), ('b', 'forever', " + std::to_string(now - 100000) +
                             ", 0), ('c', 'edge', " + std::to_string(now - 10) + ", 100)");
    CHECK_EQ(*pending_count(kId, scratch.path()), 2);
    auto peeked = peek_all(kId, scratch.path());
    CHECK(peeked && peeked->size() == 2 && (*peeked)[0].body == "forever" && (*peeked)[1].body == "edge");
    auto drained = drain_all(kId, scratch.path());
    CHECK(drained && drained->size() == 2);
    auto db = open_spool(kId, scratch.path());
    auto stmt = db->prepare("SELECT COUNT(*) FROM messages WHERE body = 'expired'");
    CHECK(stmt->step().value_or(false));
    CHECK_EQ(stmt->column_int64(0).value_or(-1), 0, "the expired row must be deleted");
}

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
    CHECK_EQ(*pending_count_non_deferred(kId, scratch.path()), 1);
    auto drained = drain_non_deferred(kId, scratch.path());
    CHECK(drained && drained->size() == 1 && (*drained)[0] == "__REPLY_TO__:old\nlegacy");
}

VORN_CASE(common::spool, empty_sender_drains_body_alone) {
    check::ScratchDir scratch;
    exec(scratch.path(), "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'just body', 1)");
    auto text = drain_one(kId, scratch.path());
    CHECK(text && *text == std::optional<std::string>("just body"));
}

VORN_CASE(common::spool, concurrent_drains_never_share_a_message) {
    check::ScratchDir scratch;
    constexpr int kMessages = 200;
    std::string values;
    for (int i = 0; i < kMessages; ++i) values += (i ? "," : "") + std::string("('s', 'm") + std::to_string(i) + "', 1)";
    exec(scratch.path(), "INSERT INTO messages (from_id, body, created_at) VALUES " + values);
    std::vector<std::string> got[4];
    std::vector<std::thread> threads;
    for (auto& bucket : got) {
        threads.emplace_back([&bucket, &scratch] {
            for (;;) {
                auto one = drain_one(kId, scratch.path());
                if (!one || !*one) return;
                bucket.push_back(**one);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::multiset<std::string> all;
    for (auto& bucket : got) all.insert(bucket.begin(), bucket.end());
    std::set<std::string> distinct(all.begin(), all.end());
    CHECK_EQ(all.size(), static_cast<std::size_t>(kMessages), "every message delivered exactly once");
    CHECK_EQ(distinct.size(), all.size(), "no message delivered twice");
}

VORN_CASE(common::spool, corrupt_database_is_an_error_value) {
    check::ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / kId);
    CHECK(platform::write_file(scratch.path() / kId / "spool.db", std::string(4096, 'x')).has_value());
    CHECK(!drain_all(kId, scratch.path()).has_value());
    CHECK(!pending_count(kId, scratch.path()).has_value());
}

VORN_CASE(common::spool, locked_database_fails_after_the_busy_timeout) {
    check::ScratchDir scratch;
    auto holder = open_spool(kId, scratch.path());
    CHECK(holder.has_value());
    CHECK(holder->exec("BEGIN EXCLUSIVE").has_value());
    auto start = std::chrono::steady_clock::now();
    auto drained = drain_all(kId, scratch.path());
    auto waited = std::chrono::steady_clock::now() - start;
    CHECK(!drained.has_value(), "a locked spool must not drain silently");
    CHECK(waited >= std::chrono::milliseconds(4500), "gave up before the busy timeout");
}

VORN_CASE(common::spool, append_marks_has_messages_in_the_given_base) {
    check::ScratchHome scratch;
    auto base = scratch.path() / "vornery";
    CHECK(spool_message("alpha", "bob", "hi", base).has_value());
    CHECK(platform::exists(base / "alpha" / ".has-messages"));
    auto elsewhere = scratch.path() / "elsewhere";
    CHECK(spool_message_deferred("beta", "bob", "hi", elsewhere).has_value());
    CHECK(platform::exists(elsewhere / "beta" / ".has-messages"), "the marker belongs beside the spool it announces");
    CHECK(!platform::exists(base / "beta"), "the marker never creates a perch directory");
}

VORN_CASE(common::spool, append_needs_no_home) {
    // With no variable naming a home, a home lookup would stop the process after the message was stored.
    check::EnvLock lock;
    check::EnvSnapshot snapshot{"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"};
    check::ScratchDir scratch;
    for (const char* name : {"KIV_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) platform::env_remove(name);
    CHECK(spool_message("alpha", "bob", "hi", scratch.path()).has_value());
    CHECK(platform::exists(scratch.path() / "alpha" / ".has-messages"));
}

}  // namespace common::spool::tests
