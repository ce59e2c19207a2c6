// ring through the real binary: the reply it prints is the target's answer and nothing else, other mail stays for
// the next reader, a perch that already has a listener cannot ring, and a damaged spool names its mend. Beside
// them, the race that once failed a ring test: a listener registering while another process creates the registry.
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/perch_files.hpp"
#include "common/spool.hpp"
#include "hook_home.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace ring_e2e::tests {
namespace {

using namespace std::chrono_literals;
using vorn_home::has;

std::string incoming(const std::string& from, const std::string& body) {
    return "--- [INCOMING] message from " + from + " ---\n" + body + "\n";
}

std::int64_t waiting(const vorn_home::Home& home, const std::string& id) {
    auto count = common::spool::pending_count(id, home.vornery());
    CHECK(count.has_value(), "cannot count the mail of ", id);
    return *count;
}

}  // namespace

// Mail that waited before the ring, and mail from others while it waits, is not the reply: it stays waiting, and the
// next poll gets it in order.
VORN_CASE(ring_e2e, ring_prints_only_the_reply_and_leaves_other_mail_waiting) {
    vorn_home::Home home;
    for (const char* id : {"alpha", "bob", "dave"}) home.setup(id);
    CHECK_EQ(home.run({"send", "alpha", "dave"}, "note from dave").status, 0);
    CHECK_EQ(home.run({"send", "alpha", "bob"}, "old news from bob").status, 0);
    auto bob = home.poll("bob");
    auto ring = home.spawn({"ring", "bob", "alpha"}, "question?");
    CHECK(bob.wait_for(10s) == std::optional<int>(0), bob.err());
    CHECK_EQ(bob.out(), incoming("alpha", "question?"));
    CHECK_EQ(home.run({"send", "alpha", "dave"}, "second note from dave").status, 0);
    CHECK(!ring.wait_for(500ms).has_value(), "ring took other mail for the reply: ", ring.out());
    CHECK_EQ(home.run({"send", "alpha", "bob"}, "answer!").status, 0);
    CHECK(ring.wait_for(10s) == std::optional<int>(0), ring.err());
    CHECK_EQ(ring.out(), incoming("bob", "answer!"));
    CHECK(has(ring.err(), "vorn: alpha waits for a reply from bob\n"), ring.err());
    CHECK_EQ(waiting(home, "alpha"), 3);
    auto poll = home.run({"poll", "alpha"});
    CHECK_EQ(poll.status, 0, poll.err);
    CHECK_EQ(poll.out, incoming("dave", "note from dave") + incoming("bob", "old news from bob") +
                           incoming("dave", "second note from dave"));
    CHECK_EQ(waiting(home, "alpha"), 0);
}

// A poll or the host's waiter on FROM would take the reply: the ring is refused before anything is sent, and the
// listener keeps listening.
VORN_CASE(ring_e2e, ring_is_refused_while_its_perch_has_a_listener) {
    struct Row {
        const char* listener;
        std::function<platform::Child(const hook_home::HookHome&)> start;
        const char* says;
    };
    const Row rows[] = {
        {"poll", [](const hook_home::HookHome& home) { return home.poll("alpha"); }, "alpha already has a listener"},
        {"host waiter",
         [](const hook_home::HookHome& home) {
             auto waiter = home.spawn_hook("hook-check", hook_home::payload("Stop", R"(,"stop_hook_active":false)"),
                                           {{"CLAUDE_CODE_ENTRYPOINT", "cli"}});
             for (int i = 0; i < 500 && !home.registered("alpha", waiter.pid()); ++i) std::this_thread::sleep_for(10ms);
             CHECK(home.registered("alpha", waiter.pid()), "the waiter never listened: ", waiter.err());
             return waiter;
         },
         "alpha is waited on by its Claude Code session"},
    };
    for (const auto& row : rows) {
        hook_home::HookHome home;
        home.setup_in_session("alpha");
        home.setup("bob");
        auto listener = row.start(home);
        auto ring = home.run({"ring", "bob", "alpha"}, "question?");
        CHECK_EQ(ring.status, 1, row.listener, ": ", ring.err);
        CHECK_EQ(ring.out, "", row.listener);
        CHECK(has(ring.err, "vorn: error: ring cannot wait on alpha for a reply from bob: ") && has(ring.err, row.says),
              row.listener, ": ", ring.err);
        CHECK_EQ(waiting(home, "bob"), 0, row.listener, ": the refused ring sent its message");
        CHECK(!listener.wait_for(0ms).has_value(), row.listener, " ended: ", listener.err());
        CHECK(home.registered("alpha", listener.pid()), row.listener, " lost its registration");
        listener.send_terminate();
        CHECK(listener.wait_for(10s).has_value(), row.listener, " did not end");
    }
}

// A spool file that is no database: every command that needs it fails with status 1, names `vorn doctor`, and
// leaves the file as it was for doctor to move aside.
VORN_CASE(ring_e2e, send_poll_and_ring_on_a_damaged_spool_name_doctor) {
    struct Row {
        std::vector<std::string> args;
        std::string input;
        const char* says;
    };
    const Row rows[] = {
        {{"send", "bob", "alpha"}, "hello", "could not store the message for bob: "},
        {{"send", "bob", "--deferred"}, "later", "could not store the message for bob: "},
        {{"poll", "bob"}, "", "cannot deliver the messages of bob: "},
        {{"ring", "bob", "alpha"}, "question?", "could not store the message for bob: "},
        {{"ring", "alpha", "bob"}, "question?", "cannot read the spool of bob: "},
    };
    vorn_home::Home home;
    home.setup("alpha");
    home.setup("bob");
    const auto spool = home.vornery() / "bob" / "spool.db";
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(spool.string() + side);
    std::string garbage;
    while (garbage.size() < 8192) garbage += "this spool was overwritten with text; ";
    CHECK(platform::write_file(spool, garbage).has_value());
    for (const auto& row : rows) {
        auto what = row.args.front() + " " + row.args.at(1) + (row.args.size() > 2 ? " " + row.args.at(2) : "");
        auto ran = home.run(row.args, row.input);
        CHECK_EQ(ran.status, 1, what, ": ", ran.err);
        CHECK_EQ(ran.out, "", what);
        CHECK(has(ran.err, row.says) && has(ran.err, "file is not a database"), what, ": ", ran.err);
        CHECK(has(ran.err, "; the spool file is damaged: run `vorn doctor --fix` to move it aside"), what, ": ", ran.err);
        CHECK(platform::read_file(spool) == garbage, what, " changed the damaged spool");
    }
    CHECK_EQ(waiting(home, "alpha"), 0);
}

// The first opener of a database switches it to the write-ahead log; SQLite fails a second opener at once, without
// its busy timeout, while the first holds the write lock of that switch. Held here by the test itself: the poll
// (whose registration opens the registry) waits for the lock instead of failing with "database is locked".
VORN_CASE(ring_e2e, a_listener_waits_while_another_process_creates_the_registry) {
    vorn_home::Home home;
    home.setup("alpha");
    const auto registry = common::perch_files::registry(home.vornery());
    CHECK(!platform::exists(registry), "setup made the registry; this case needs a fresh one");
    sqlite3* creator = nullptr;
    CHECK_EQ(sqlite3_open(registry.string().c_str(), &creator), SQLITE_OK);
    struct Close {
        sqlite3* db;
        ~Close() { sqlite3_close(db); }
    } close{creator};
    CHECK_EQ(sqlite3_exec(creator, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto poll = home.spawn({"poll", "alpha", "--pulse-interval", "0"});
    CHECK(!poll.wait_for(400ms).has_value(), "the poll gave up while the registry was being created: ", poll.err());
    CHECK_EQ(sqlite3_exec(creator, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    CHECK(poll.wait_for(10s) == std::optional<int>(0), poll.err());
    CHECK_EQ(poll.out(), "PULSE_TRIGGER\n");
}

}  // namespace ring_e2e::tests
