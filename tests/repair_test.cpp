// doctor, stop and cleanup-session against damage and races, run through the real vorn binary in a private home:
// only provably dead perches are removed, damage is seen and moved aside, and only a perch's own process is signalled.
#include <atomic>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/spool_repair.hpp"
#include "common/types.hpp"
#include "compat/spool_compat.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace repair::tests {
namespace {

using namespace std::chrono_literals;

using vorn_home::has;

// A private home with the damage these cases plant; its runs get 30 s, as some race several processes.
struct Home : vorn_home::Home {
    Home() { timeout = 30s; }

    // A registry row as a crashed or foreign process may have left it.
    void register_row(const std::string& id, const std::string& address, std::uint32_t pid) const {
        auto db = common::listener::open_registry(vornery());
        CHECK(db.has_value(), db.error().message);
        auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
        CHECK(stmt.has_value());
        stmt->bind(1, id).bind(2, address).bind(3, std::int64_t{pid}).bind(4, "s");
        CHECK(stmt->run().has_value());
    }

    void write_record(const std::string& id, std::uint32_t pid, const std::string& session = "sess") const {
        std::filesystem::create_directories(vornery() / id);
        common::types::InfoJson record{id, "s", "m", common::types::PidValue::number(pid), session,
                                       common::types::PerchState::Listener, {}, {}, {}};
        CHECK(common::types::write_info(vornery() / id / "info.json", record).has_value());
    }
};

// Makes a file or directory look untouched for an hour, as a long dead perch's would be.
void age(const std::filesystem::path& path) {
    CHECK(platform::set_modification_time(path, std::chrono::system_clock::now() - 1h).has_value());
}

void exec(const std::filesystem::path& db_path, const std::string& sql) {
    auto db = common::sqlite::Db::open(db_path);
    CHECK(db.has_value(), db.error().message);
    auto done = db->exec(sql);
    CHECK(done.has_value(), done.error().message);
}

std::int64_t count(const std::filesystem::path& db_path, const std::string& sql) {
    auto db = common::sqlite::Db::open(db_path);
    CHECK(db.has_value(), db.error().message);
    auto stmt = db->prepare(sql);
    CHECK(stmt.has_value(), stmt.error().message);
    CHECK(stmt->step().value_or(false));
    return stmt->column_int64(0).value_or(-1);
}

}  // namespace

// The poll loop rewrites the record twice per round, in place; a doctor that catches it half-written must not take
// the perch for dead, nor drop a message that a sender was told was stored.
VORN_CASE(repair, doctor_fix_racing_a_send_poll_loop_removes_nothing) {
    Home home;
    home.setup("alpha");
    std::atomic<int> doctor_runs{0};
    std::atomic<bool> removed{false};
    std::string removals;  // written by the doctor thread only, read after it was joined
    {
        std::jthread doctors([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                try {
                    auto child = home.spawn({"doctor", "--fix"});
                    if (!child.wait_for(30s)) return;
                    ++doctor_runs;
                    if (has(child.out(), "fixed: perch alpha")) {
                        removals += child.out();
                        removed = true;
                    }
                } catch (...) {
                    return;  // a failed spawn ends the race; the loop's own checks still run
                }
            }
        });
        constexpr int kRounds = 40;
        std::vector<std::string> refused;
        std::string received;
        for (int round = 0; round < kRounds && !removed; ++round) {
            auto body = "m-" + std::to_string(round);
            auto sent = home.run({"send", "alpha"}, body);
            if (sent.status != 0) refused.push_back(body + ": " + sent.err);
            auto polled = home.run({"poll", "alpha", "--pulse-interval", "10"});
            received += polled.out;
        }
        doctors.request_stop();
        doctors.join();
        CHECK(removals.empty(), "a live perch was removed:\n", removals);
        CHECK(refused.empty(), "sends were refused: ", refused.front());
        // Whatever a failed poll left behind comes out now.
        received += home.run({"poll", "alpha", "--pulse-interval", "0"}).out;
        for (int round = 0; round < kRounds; ++round) {
            auto line = "\nm-" + std::to_string(round) + "\n";
            CHECK(has(received, line), "m-", round, " was lost after ", doctor_runs.load(), " doctor runs");
        }
    }
    CHECK(common::types::read_info(home.vornery() / "alpha" / "info.json").has_value());
}

VORN_CASE(repair, corrupt_registry_is_moved_aside_and_polls_register_again) {
    Home home;
    home.setup("alpha");
    const std::string garbage = "this is no database, just bytes\n";
    CHECK(platform::write_file(home.vornery() / ".registry", garbage).has_value());
    auto report = home.run({"doctor"});
    CHECK(report.status == 1 && has(report.out, "problem: registry is damaged"), report.out);
    auto fixed = home.run({"doctor", "--fix"});
    CHECK(fixed.status == 0 && has(fixed.out, "fixed: registry is damaged"), fixed.out);
    auto where = fixed.out.find("moved to ");
    CHECK(where != std::string::npos, fixed.out);
    auto aside = fixed.out.substr(where + 9, fixed.out.find(';', where) - where - 9);
    CHECK_EQ(platform::read_file(aside).value_or(""), garbage, "the damaged file is kept where doctor says");

    auto poll = home.spawn({"poll", "alpha"});
    bool registered = false;
    for (int i = 0; i < 500 && !registered; ++i) {
        auto row = common::listener::lookup_address("alpha", home.vornery());
        registered = row && *row;
        if (!registered) std::this_thread::sleep_for(10ms);
    }
    CHECK(registered, "the poll never registered: ", poll.err());
    CHECK_EQ(home.run({"send", "alpha"}, "after the repair").status, 0);
    CHECK(poll.wait_for(10s) == std::optional<int>(0), poll.err());
    CHECK(has(poll.out(), "after the repair"), poll.out());
}

VORN_CASE(repair, spool_damage_is_reported_and_repaired_without_losing_mail) {
    Home home;
    home.setup("shaped");
    home.setup("garbled");
    home.setup("sealed");
    // As a removal that found the perch alive, but could not lift its seal, leaves it.
    exec(home.vornery() / "sealed" / "spool.db", "CREATE TRIGGER perch_removed BEFORE INSERT ON messages "
                                                "BEGIN SELECT RAISE(ABORT, 'perch removed'); END");
    auto shaped = home.vornery() / "shaped" / "spool.db";
    std::filesystem::remove(shaped);
    exec(shaped, "CREATE TABLE messages (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO messages (text) VALUES ('old')");
    auto garbled = home.vornery() / "garbled" / "spool.db";
    CHECK(common::spool::spool_message("garbled", "a", "fine", home.vornery()).has_value());
    exec(garbled,
         "INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'FF00', 1);"
         "INSERT INTO messages (from_id, body, created_at) VALUES (CAST(X'C328' AS TEXT), 'tab\there', 2);"
         "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('c', X'FE', 3, 1)");

    auto report = home.run({"doctor"});
    CHECK_EQ(report.status, 1, report.out);
    CHECK(has(report.out, "problem: spool of shaped has the wrong schema: no column from_id"), report.out);
    CHECK(has(report.out, "problem: spool of garbled holds 2 undelivered message row(s) that cannot be read"), report.out);
    CHECK(has(report.out, "problem: spool of sealed refuses new messages"), report.out);

    auto fixed = home.run({"doctor", "--fix"});
    CHECK_EQ(fixed.status, 1, "the wrong schema stays a problem: ", fixed.out);
    CHECK(has(fixed.out, "fixed: spool of garbled holds 2"), fixed.out);
    auto where = fixed.out.find("copied 2 row(s) to ");
    CHECK(where != std::string::npos, fixed.out);
    auto file = fixed.out.substr(where + 19, fixed.out.find(", then", where) - where - 19);
    CHECK_EQ(std::filesystem::path(file).parent_path(), home.vornery() / "garbled", "the copy lies beside the spool");
    auto copy = platform::read_file(file).value_or("");
    CHECK(has(copy, "\n2\tb\tx'FF00'\t1\t0\t0\t0\n"), copy);
    CHECK(has(copy, "\n3\tx'C328'\tx'7461620968657265'\t2\t0\t0\t0\n"), copy);

    auto left = common::spool::peek_all("garbled", home.vornery());
    CHECK(left && left->size() == 1 && (*left)[0].body == "fine", "only the readable message stays waiting");
    CHECK_EQ(count(garbled, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 1, "delivered rows are not touched");
    CHECK_EQ(count(shaped, "SELECT COUNT(*) FROM messages"), 1, "a spool of the wrong shape is left as it is");
    CHECK(has(fixed.out, "fixed: spool of sealed refuses new messages"), fixed.out);
    CHECK_EQ(home.run({"send", "sealed"}, "welcome back").status, 0);
    auto again = home.run({"doctor"});
    CHECK(!has(again.out, "garbled") && !has(again.out, "sealed"), again.out);
}

// A waiting poll keeps its own connection to its spool; when the doctor puts a fresh spool in place of a damaged
// one, the poll reads the new file, where senders now store.
VORN_CASE(repair, a_waiting_poll_follows_a_spool_the_doctor_replaced) {
    check::only_on({"linux"}, "on Windows a spool that a poll holds open cannot be moved aside");
    Home home;
    home.setup("alpha");
    // A base wait of a minute: a delivery within seconds is the wake-up's doing.
    auto poll = home.poll("alpha", {"--timeout", "60000"});
    // The poll holds its spool once one of its descriptors names the file.
    const auto spool = home.vornery() / "alpha" / "spool.db";
    auto holds_spool = [&] {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(poll.pid()) + "/fd", ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == spool) return true;
        }
        return false;
    };
    for (int i = 0; i < 500 && !holds_spool(); ++i) std::this_thread::sleep_for(10ms);
    CHECK(holds_spool(), "the poll never opened its spool: ", poll.err());
    auto replaced = common::spool::replace_damaged_spool("alpha", home.vornery());
    CHECK(replaced.has_value(), replaced ? "" : replaced.error().message);
    CHECK_EQ(home.run({"send", "alpha", "bob"}, "into the new spool").status, 0);
    CHECK(poll.wait_for(10s) == std::optional<int>(0), "the poll missed the message: ", poll.err());
    CHECK_EQ(poll.out(), "--- [INCOMING] message from bob ---\ninto the new spool\n");
    auto left = common::spool::pending_count("alpha", home.vornery());
    CHECK(left && *left == 0, "the message was not marked delivered in the new spool");
}

// The record's pid is signalled only when that process is the recorded one; a start after the record was written
// betrays a reused pid, and a listener answering on the row's port proves nothing about who holds it.
VORN_CASE(repair, stop_signals_only_the_recorded_process) {
    check::only_on({"linux", "windows"}, "Wine reports no owner of a listening socket, so a foreign listener on the "
                                         "row's port cannot be told from the perch's own");
    struct Case {
        const char* name;
        bool child_first;  // the process started before the record was written
        const char* refusal;
    };
    const Case cases[] = {
        {"pid reused after the record was written", false, "started after the record was written; not signalled"},
        {"foreign listener on the row's port", true, "does not hold the listener at 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        Home home;
        auto foreign = platform::TcpListener::bind_loopback();
        CHECK(foreign.has_value());
        auto address = foreign->local_address();
        auto sleeper = check::spawn({VORN_SLEEPER_BINARY, "30"});
        home.write_record("alpha", sleeper.pid());
        // An hour-old record cannot name a process that started a moment ago.
        if (!c.child_first) age(home.vornery() / "alpha" / "info.json");
        home.register_row("alpha", *address, sleeper.pid());

        auto stopped = home.run({"stop", "alpha"});
        CHECK(stopped.status == 0 && stopped.out.empty() && has(stopped.err, c.refusal), c.name, ": ", stopped.err);
        CHECK(!sleeper.wait_for(300ms).has_value(), c.name, ": the unrelated process was signalled");
    }
}

// One record that no reader can take (a pid of 1e999) must not stop any command, nor the perches beside it.
VORN_CASE(repair, one_unreadable_number_breaks_no_command) {
    Home home;
    home.setup("good", "sess-1");
    std::filesystem::create_directories(home.vornery() / "bad");
    CHECK(platform::write_file(home.vornery() / "bad" / "info.json",
                               R"({"vorn_id":"bad","started":"s","mode":"m","pid":1e999,"session_id":"sess-1",)"
                               R"("state":"listener"})")
              .has_value());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* needle;  // in stdout
        const char* err_needle = "";
    };
    const Case cases[] = {
        {{"list"}, 0, "good"},
        {{"doctor"}, 1, "perch bad has no readable info.json"},
        {{"doctor", "--fix"}, 1, "perch bad has no readable info.json"},
        {{"stop", "--all"}, 0, "", "stopped 0 perches; 1 was not running"},
        {{"whoami"}, 0, "good"},
        {{"setup", "other"}, 0, "other"},
        {{"poll", "good", "--pulse-interval", "0"}, 0, "PULSE_TRIGGER"},
        {{"cleanup-session", "sess-2"}, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = home.run(c.args, "", {{"VORN_SESSION_ID", "sess-1"}});
        CHECK(r.status == c.status && has(r.out, c.needle) && has(r.err, c.err_needle), c.args[0], " ", c.args.size() > 1 ? c.args[1] : "",
              ": status ", r.status, "\n", r.out, r.err);
    }
    CHECK_EQ(home.run({"send", "good"}, "still here").status, 0);
    auto polled = home.run({"poll", "good"});
    CHECK(polled.status == 0 && has(polled.out, "still here"), polled.out, polled.err);
}

// A dead perch goes only once nothing about it changed for a while, and never with mail inside; a sender that
// opened its spool before the removal fails instead of being told its message was stored.
VORN_CASE(repair, doctor_removes_only_settled_empty_orphans_and_seals_their_spool) {
    check::only_on({"linux"}, "the doctor moves a dead perch aside while its spool is open, which Windows refuses to "
                              "rename or delete (under Wine the deletion fails with a sharing violation)");
    Home home;
    for (const char* id : {"young", "dead", "mail"}) {
        std::filesystem::create_directories(home.vornery() / id);
        CHECK(platform::write_file(home.vornery() / id / "info.json", "{").has_value());
    }
    CHECK(common::spool::spool_message_deferred("mail", "x", "keep me", home.vornery()).has_value());
    auto early = common::spool::open_spool("dead", home.vornery());
    CHECK(early.has_value());
    for (const char* id : {"dead", "mail"}) {
        age(home.vornery() / id / "info.json");
        age(home.vornery() / id);
    }
    auto fixed = home.run({"doctor", "--fix"});
    CHECK(has(fixed.out, "fixed: perch dead has no readable info.json (directory removed)"), fixed.out);
    CHECK(has(fixed.out, "perch young has no readable info.json (left alone for now"), fixed.out);
    CHECK(has(fixed.out, "perch mail has no readable info.json (kept: its spool holds 1 undelivered message(s); to "
                         "write a new record and keep them, run `vorn setup mail`)"),
          fixed.out);
    CHECK(!platform::exists(home.vornery() / "dead"));
    CHECK(platform::exists(home.vornery() / "young" / "info.json"));
    CHECK(platform::exists(home.vornery() / "mail" / "spool.db"));
    auto late = early->prepare("INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'too late', 1)");
    CHECK(!late || !late->run().has_value(), "an insert into a removed perch's spool must fail");
    for (const auto& entry : std::filesystem::directory_iterator(home.vornery())) {
        CHECK(!entry.path().filename().string().starts_with(".removed"), "left behind: ", entry.path());
    }
}

}  // namespace repair::tests
