/*
 * Pins down what a perch listing shows and that reading spools for it leaves the disk alone. The
 * ordering and cell cases call the text helpers with fixed inputs, and the layout case feeds
 * hand-built facts to table, so no real perch or clock is involved. The last case works on real
 * spools in a scratch directory and is one sequence: later stages rely on the rows and log files
 * that earlier ones left.
 */
#include "vorn/status.hpp"

#include <algorithm>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "sqlite/db.hpp"
#include "common/registry.hpp"

namespace vorn::status::tests {
namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace

VORN_CASE(vorn::status, natural_order_table) {
    struct Row {
        const char* a;
        const char* b;
        bool less;
    };
    // The zero-padded rows fix the tie-break. "a1" sorts before "a01" because their values are
    // equal and fewer zeros win, but only once the rest is equal too: "a007" precedes "a7x" since
    // it ends where the other goes on. The twenty-digit row exceeds 64 bits, so digit runs cannot
    // be compared by parsing them into a 64-bit integer.
    const Row rows[] = {
        {"agent2", "agent10", true},   {"agent10", "agent2", false}, {"agent1", "agent2", true},
        {"agent", "agent1", true},     {"agent1", "agent", false},   {"a9b", "a10a", true},
        {"a10a", "a10b", true},        {"a01", "a1", false},         {"a1", "a01", true},
        {"a007", "a7x", true},         {"x", "x", false},            {"B", "a", true},
        {"w-2", "w-10", true},         {"lead-w9", "lead-w10", true}, {"99999999999999999999", "100000000000000000000", true},
    };
    for (const auto& row : rows) CHECK_EQ(natural_less(row.a, row.b), row.less, row.a, " < ", row.b);
    std::vector<std::string> ids{"agent10", "agent2", "agent1", "lead-w10", "alpha", "lead-w9", "agent01"};
    // std::sort is not stable, so the place of "agent01" after "agent1" is determined only because
    // natural_less orders that pair strictly.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return natural_less(a, b); });
    CHECK(ids == std::vector<std::string>({"agent1", "agent01", "agent2", "agent10", "alpha", "lead-w9", "lead-w10"}),
          ids[0], " ", ids[1], " ", ids[2], " ", ids[3]);
}

VORN_CASE(vorn::status, cell_texts) {
    using common::spool::PendingCounts;
    CHECK_EQ(pending_text(std::nullopt), "?");
    CHECK_EQ(pending_text(PendingCounts{0, 0}), "0");
    CHECK_EQ(pending_text(PendingCounts{3, 0}), "3");
    CHECK_EQ(pending_text(PendingCounts{0, 2}), "2d");
    CHECK_EQ(pending_text(PendingCounts{3, 2}), "3+2d");
    CHECK_EQ(short_session(""), "-");
    CHECK_EQ(short_session("sess-1"), "sess-1");
    CHECK_EQ(short_session("0f8e2c4a-1b3d-4e5f-9a7b-6c5d4e3f2a1b"), "0f8e2c4a");
    // The escape byte becomes one '?' and counts as one of the eight characters, so the cut falls
    // after "cd".
    CHECK_EQ(short_session("ab\x1b[2Jcdefgh"), "ab?[2Jcd", "control characters never reach the terminal");

    check::EnvLock lock;
    check::EnvSnapshot snapshot{"TZ"};
    // In a POSIX TZ string the sign is reversed: "JST-9" is nine hours ahead of UTC. Fixing the
    // zone keeps the expected local times independent of the machine.
    platform::env_set("TZ", "JST-9");
    const std::int64_t now = 1773446400;  // 2026-03-14T00:00:00Z, a Saturday, 09:00 in JST
    struct Row {
        std::optional<std::vector<std::int64_t>> due_times;
        const char* text;
    };
    // These rows sit on the boundaries. An alarm at exactly now is due; one minute short of a day
    // still shows a bare "08:59", a full day adds the weekday, and seven full days switch to the
    // date. The lists are unsorted on purpose of the check: in the "3 08:59" row the earliest time
    // stands second.
    const Row rows[] = {
        {std::nullopt, "?"},
        {std::vector<std::int64_t>{}, "-"},
        {std::vector<std::int64_t>{now - 60, now - 3600}, "2 due"},
        {std::vector<std::int64_t>{now}, "1 due"},
        // Only the alarms that are due count as due.
        {std::vector<std::int64_t>{now + 60, now - 60, now + 5400, now - 1}, "2 of 4 due"},
        {std::vector<std::int64_t>{now + 5400}, "1 10:30"},
        {std::vector<std::int64_t>{now + 2 * 24 * 3600, now + 24 * 3600 - 60, now + 3600 * 30}, "3 08:59"},
        {std::vector<std::int64_t>{now + 24 * 3600}, "1 Sun 09:00"},
        {std::vector<std::int64_t>{now + 7 * 24 * 3600}, "1 2026-03-21"},
        // 2098-12-31T23:30Z is already New Year's Day in JST
        {std::vector<std::int64_t>{4102444800, 4070908800 - 1800, 4102444800, 4102444800}, "4 2099-01-01"},
    };
    for (const auto& row : rows) CHECK_EQ(alarms_text(row.due_times, now), row.text, row.text);
}

VORN_CASE(vorn::status, table_layout) {
    check::EnvLock lock;
    check::EnvSnapshot snapshot{"TZ"};
    // With UTC0 the fixed now is Saturday 00:00, so an alarm an hour later reads "01:00" and one
    // three days later "Tue 00:00".
    platform::env_set("TZ", "UTC0");
    const std::int64_t now = 1773446400;
    // The record's own id "x" and pid "BUSY" must not turn up in the table: its ID and PID cells
    // come from the facts' id and live_pid.
    auto record = [](common::types::PerchState state, std::string mode, std::string session) {
        auto r = common::types::InfoJson::create("x", std::move(mode), 0, std::move(session), state, std::nullopt);
        r.pid = common::types::PidValue::text("BUSY");
        return r;
    };
    using common::types::PerchState;
    std::vector<PerchFacts> perches{
        {"agent1", record(PerchState::Listener, "listen", "0f8e2c4a-1b3d-4e5f-9a7b-6c5d4e3f2a1b"), 4194303, true,
         common::spool::PendingCounts{3, 2}, std::vector<std::int64_t>{now + 7200, now + 3600}},
        {"alpha-psyche", record(PerchState::Psyche, "a mode that is long", ""), std::nullopt, false,
         common::spool::PendingCounts{0, 0}, std::vector<std::int64_t>{}},
        {"broken", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
        {"lead-w1", record(PerchState::Working, "m\xc3\xa9tier\x07", "sess-1"), std::nullopt, false,
         common::spool::PendingCounts{0, 1}, std::vector<std::int64_t>{now + 3 * 24 * 3600}},
    };
    auto lines = table(perches, now);
    // The long mode is cut to nine characters plus an ellipsis, ten columns in all. Padding counts
    // characters, not bytes: the two-byte é takes one column, and the bell character prints as
    // '?'. An empty session gives "-", while a perch without a record gives "?".
    CHECK_EQ(joined(lines),
             "ID            STATE     MODE        PID      SESSION   PENDING  ALARMS       ONLINE\n"
             "agent1        listener  listen      4194303  0f8e2c4a  3+2d     2 01:00      yes\n"
             "alpha-psyche  psyche    a mode th\u2026  -        -         0        -            no\n"
             "broken        ?         ?           -        ?         ?        ?            no\n"
             "lead-w1       working   m\u00e9tier?     -        sess-1    1d       1 Tue 00:00  no\n");
}

// A reader must leave a spool exactly as it found it: at rest (no -wal) and while a writer holds it open.
VORN_CASE(vorn::status, read_only_counts_change_no_file) {
    check::ScratchDir scratch;
    auto base = scratch.path();
    // Path, size and modification time of each entry under base, so a file created, removed,
    // resized or rewritten makes two snapshots differ.
    auto snapshot = [&] {
        std::vector<std::string> files;
        for (const auto& item : std::filesystem::recursive_directory_iterator(base)) {
            auto mtime = platform::modification_time(item.path());
            files.push_back(item.path().string() + " " + std::to_string(platform::file_size(item.path()).value_or(0)) +
                            " " + std::to_string(mtime ? mtime->time_since_epoch().count() : 0));
        }
        // Directory iteration has no specified order; unsorted, two equal trees could compare
        // unequal.
        std::sort(files.begin(), files.end());
        return files;
    };
    CHECK(common::spool::spool_message("a", "x", "one", base).has_value());
    CHECK(common::spool::spool_message_deferred("a", "x", "two", base).has_value());
    CHECK(platform::exists(base / "a" / "spool.db-wal"), "writers leave their log in place");
    // A spool at rest, as a connection that checkpoints on close leaves it: everything in the file, no -wal or -shm.
    {
        auto db = common::sqlite::Db::open(base / "a" / "spool.db");
        // TRUNCATE copies the whole log into the database file and empties the log. Without it,
        // deleting the -wal below would lose both messages.
        CHECK(db && db->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    }
    // remove returns false for a file that is already gone, so it does not matter whether closing
    // the connection deleted it.
    std::filesystem::remove(base / "a" / "spool.db-wal");
    std::filesystem::remove(base / "a" / "spool.db-shm");

    auto missing = common::spool::pending_counts_read_only("ghost", base);
    CHECK(!missing && missing.error().kind == platform::ErrorKind::NotFound);
    CHECK(!platform::exists(base / "ghost"), "a missing spool is not created");

    auto at_rest = snapshot();
    auto counts = common::spool::pending_counts_read_only("a", base);
    CHECK(counts && counts->waiting == 1 && counts->deferred == 1);
    CHECK(snapshot() == at_rest, "reading a spool at rest changed it");

    {
        // The holder stays open until the end of the block, so the spool is in use during the
        // read. The snapshot comes after the third message, leaving the read as the only step
        // between the two snapshots.
        auto holder = common::spool::open_spool("a", base);
        CHECK(holder.has_value());
        CHECK(common::spool::spool_message("a", "x", "three", base).has_value());
        auto in_use = snapshot();
        CHECK(platform::exists(base / "a" / "spool.db-wal"));
        counts = common::spool::pending_counts_read_only("a", base);
        // Waiting goes from 1 to 2 through "three"; a reader looking only at the main file would
        // still find 1.
        CHECK(counts && counts->waiting == 2 && counts->deferred == 1, "rows still in the log are counted");
        CHECK(snapshot() == in_use, "reading a spool in use changed it");
    }

    // A log that still holds rows while its -shm is gone (lost in a crash, removed by hand) is not a spool at
    // rest: its rows are counted, or the count is refused, never read past.
    std::filesystem::remove(base / "a" / "spool.db-shm");
    // Guards the next check: with an empty log, a reader that ignored it would pass unnoticed.
    CHECK(platform::file_size(base / "a" / "spool.db-wal").value_or(0) > 0);
    counts = common::spool::pending_counts_read_only("a", base);
    CHECK(!counts || (counts->waiting == 2 && counts->deferred == 1), "a log without -shm was read past");

    // A file without the table yet (a writer between creating and ensuring it) holds nothing.
    std::filesystem::create_directories(base / "b");
    // SQLite takes a zero-byte file as a valid empty database, so the expected result is a count
    // of zero and not an error, unlike the missing spool above.
    CHECK(platform::write_file(base / "b" / "spool.db", "").has_value());
    counts = common::spool::pending_counts_read_only("b", base);
    CHECK(counts && counts->waiting == 0 && counts->deferred == 0, counts ? "" : counts.error().message);
    auto rows = common::listener::registrations_read_only(base / "nowhere");
    // A missing registry is a success with no rows, whereas a missing spool is NotFound.
    CHECK(rows && rows->empty(), "a missing registry has no rows");
    CHECK(!platform::exists(base / "nowhere"));
}

}  // namespace vorn::status::tests
