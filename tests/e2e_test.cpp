// End-to-end runs of the built vorn binary in a private home: real processes, real sockets, real files.
#include <algorithm>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "compat/new_alarm_compat.hpp"
#include "compat/spool_compat.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn_home.hpp"

namespace e2e::tests {

using namespace std::chrono_literals;
using vorn_home::has;
using vorn_home::Home;

// A send that finds a waiting poll ends it: the poll prints the message and exits 0 by itself, so
// a status from wait_for within the limit is the proof of the wake.
VORN_CASE(e2e, send_wakes_a_running_poll) {
    Home home;
    home.setup("alpha");
    home.setup("bob");
    auto poll = home.poll("alpha");
    auto sent = home.run({"send", "alpha", "bob"}, "hello alpha\n\n");
    CHECK_EQ(sent.status, 0, sent.err);
    CHECK(has(sent.err, vorn_home::woken()), sent.err);
    auto status = poll.wait_for(5s);
    CHECK(status == std::optional<int>(0), poll.err());
    // The body went in with two trailing newlines and comes out with one, so the comparison also
    // pins how the end of a message is trimmed.
    CHECK_EQ(poll.out(), "--- [INCOMING] message from bob ---\nhello alpha\n");
    // The lookup result has two layers: the outer one says the lookup worked, the inner one holds
    // the row if there is one. Testing both keeps a failed lookup from passing as a released row.
    auto row = common::listener::lookup_address("alpha", home.vornery());
    CHECK(row && !*row, "the poll released its registry row");
}

VORN_CASE(e2e, deferred_send_does_not_wake_and_queued_send_is_delivered_next) {
    Home home;
    home.setup("alpha");
    auto poll = home.poll("alpha");
    auto deferred = home.run({"send", "alpha", "--deferred"}, "later");
    CHECK(deferred.status == 0 && has(deferred.err, "deferred"), deferred.err);
    // Still running after 800ms is the passing outcome here; wait_for gives no value while the
    // child lives.
    CHECK(!poll.wait_for(800ms).has_value(), "a deferred send must not wake the poll: ", poll.out());
    poll.send_terminate();
    // The poll has to be gone before the next message goes out, or that message would find a
    // listener and the queued answer expected below would not come.
    CHECK(poll.wait_for(5s) == std::optional<int>(1));

    auto queued = home.run({"deliver", "alpha", "--reply-to", "carol"}, "while you were away");
    CHECK(queued.status == 0 && has(queued.err, "(queued: no listener)"), queued.err);
    auto next = home.run({"poll", "alpha"});
    CHECK_EQ(next.status, 0, next.err);
    // The deferred "later" is older in the spool, yet the poll prints only the message from carol;
    // an exact comparison catches a deferred body slipping in.
    CHECK_EQ(next.out, "--- [INCOMING] message from carol ---\nwhile you were away\n");
    auto left = common::spool::peek_all("alpha", home.vornery());
    CHECK(left && left->size() == 1 && (*left)[0].body == "later", "the deferred message stays for the hooks");
}

VORN_CASE(e2e, alarm_fires_into_a_running_poll) {
    Home home;
    home.setup("alpha");
    auto poll = home.poll("alpha");
    // A delay of zero minutes makes the alarm due at once, so it can fire within the five seconds
    // allowed to the poll that is already running.
    auto set = home.run({"new-alarm", "alpha", "+0m", "ping"});
    CHECK_EQ(set.status, 0, set.err);
    CHECK(has(set.err, "alarm set for alpha at"), set.err);
    CHECK(poll.wait_for(5s) == std::optional<int>(0), poll.err());
    // The text inside the parentheses is not fixed, so the start and the end of the output are
    // checked separately. The sender shown is the perch itself.
    CHECK(poll.out().starts_with("--- [INCOMING] message from alpha ---\nTIMED PULSE ("), poll.out());
    CHECK(poll.out().ends_with("): ping\n"), poll.out());
    // After firing, the alarm file stays on disk and holds an empty list.
    CHECK_EQ(*platform::read_file(home.pulses() / "alpha.json"), "[]");
}

// The poll takes fired entries out of the same file that six other processes are adding to. If one
// of them wrote back a list it had read before another's change, that change would vanish; three
// rounds give the race more chances to show.
VORN_CASE(e2e, alarms_added_while_others_fire_are_never_lost) {
    Home home;
    home.setup("alpha");
    std::filesystem::create_directories(home.pulses());
    for (int round = 0; round < 3; ++round) {
        std::vector<vorn::new_alarm::PulseEntry> due;
        for (int i = 0; i < 200; ++i) due.push_back({1, "due-" + std::to_string(i)});
        vorn::new_alarm::write_back(home.pulses() / "alpha.json", due);
        auto poll = home.spawn({"poll", "alpha"});
        std::vector<platform::Child> adders;
        for (int i = 0; i < 6; ++i) {
            adders.push_back(home.spawn({"new-alarm", "alpha", "+90m", "keep-" + std::to_string(round) + "-" + std::to_string(i)}));
        }
        // The adders are waited for before the file is read, so a missing entry means it was lost
        // and not merely late.
        for (auto& adder : adders) CHECK(adder.wait_for(20s) == std::optional<int>(0), adder.err());
        auto status = poll.wait_for(20s);
        CHECK(status == std::optional<int>(0), "round ", round, ": poll ", status ? std::to_string(*status) : "still running",
              " after printing ", poll.out().size(), " bytes: ", poll.err());
        auto kept = vorn::new_alarm::load_with_mtime(home.pulses() / "alpha.json").entries;
        // The round number is part of each name, so an entry left from an earlier round cannot
        // stand in for one lost in this round. With a delay of 90 minutes none of them comes due
        // during the test.
        for (int i = 0; i < 6; ++i) {
            auto name = "keep-" + std::to_string(round) + "-" + std::to_string(i);
            CHECK(std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return e.message == name; }),
                  name, " was lost; file holds ", kept.size(), " entries");
        }
        // The opposite failure: an adder writing back an old list would bring fired entries to
        // life again.
        CHECK(std::none_of(kept.begin(), kept.end(), [](const auto& e) { return e.message.starts_with("due-"); }));
    }
}

VORN_CASE(e2e, sigterm_releases_the_listener) {
    Home home;
    home.setup("alpha");
    auto poll = home.poll("alpha");
    poll.send_terminate();
    CHECK(poll.wait_for(5s) == std::optional<int>(1));
    auto row = common::listener::lookup_address("alpha", home.vornery());
    CHECK(row && !*row, "registry row must be gone");
    // The record outlives the listener; its pid field then holds the text BUSY in place of a
    // process number.
    auto record = common::types::read_info(home.vornery() / "alpha" / "info.json");
    CHECK(record && record->pid == common::types::PidValue::text("BUSY"));
}

VORN_CASE(e2e, doctor_fix_removes_a_stale_row_after_kill_9) {
    Home home;
    home.setup("alpha");
    auto poll = home.poll("alpha");
    poll.send_kill();
    // The process must be dead before doctor looks, or its row would not be stale yet. The status
    // of a killed process does not matter here.
    poll.wait_for(5s);
    auto report = home.run({"doctor"});
    CHECK(report.status == 1 && has(report.out, "problem: stale registry row for alpha"), report.out);
    auto fixed = home.run({"doctor", "--fix"});
    CHECK(fixed.status == 0 && has(fixed.out, "fixed: stale registry row for alpha"), fixed.out);
    auto row = common::listener::lookup_address("alpha", home.vornery());
    CHECK(row && !*row);
    auto good = home.run({"doctor"});
    // A healthy home leaves stdout empty; the good news goes to stderr.
    CHECK(good.status == 0 && good.out.empty() && good.err == "vorn: doctor: all good\n", good.out, good.err);
}

VORN_CASE(e2e, doctor_never_deletes_undelivered_messages) {
    Home home;
    std::filesystem::create_directories(home.vornery() / "orphan");
    CHECK(common::spool::spool_message_deferred("orphan", "x", "keep me", home.vornery()).has_value());
    std::filesystem::create_directories(home.vornery() / "empty-orphan");
    // Only a perch that has not changed for a while is taken for dead.
    for (const char* id : {"orphan", "empty-orphan"}) {
        // Ageing comes after the spool is written, because creating files in a directory renews
        // its modification time.
        CHECK(platform::set_modification_time(home.vornery() / id, std::chrono::system_clock::now() - 1h).has_value());
    }
    auto fixed = home.run({"doctor", "--fix"});
    CHECK(has(fixed.out, "kept: its spool holds 1 undelivered message(s)"), fixed.out);
    CHECK(platform::exists(home.vornery() / "orphan" / "spool.db"));
    // This perch is just as old as the other and is removed, which shows that the waiting message,
    // not the age, saved the first.
    CHECK(!platform::exists(home.vornery() / "empty-orphan"), fixed.out);
}

VORN_CASE(e2e, invalid_and_unknown_ids_are_refused_with_nothing_written) {
    Home home;
    for (const char* id : {"../x", "a b", "", "a/b"}) {
        // The first list spells out its type because the bare braces after it give the compiler
        // nothing to deduce from.
        for (std::vector<std::string> args : {std::vector<std::string>{"setup", id}, {"poll", id, "--setup"},
                                              {"new-alarm", id, "+1m", "x"}, {"send", id}}) {
            auto r = home.run(args, "body");
            CHECK(r.status == 64 && has(r.err, "invalid"), args[0], " '", id, "': ", r.err);
        }
    }
    // A well-formed id with no perch behind it exits 1, while a malformed one exits 64.
    auto unknown = home.run({"send", "ghost"}, "body");
    CHECK(unknown.status == 1 && has(unknown.err, "no perch 'ghost'"), unknown.err);
    CHECK(!platform::exists(home.vornery() / "ghost"));
    CHECK(!platform::exists(home.scratch.path() / "x"));
    CHECK(std::filesystem::is_empty(home.vornery()), "nothing may be created for refused ids");
}

VORN_CASE(e2e, ring_waits_for_the_reply) {
    Home home;
    home.setup("alpha");
    home.setup("bob");
    auto bob = home.poll("bob");
    auto ring = home.spawn({"ring", "bob", "alpha"}, "question?");
    CHECK(bob.wait_for(5s) == std::optional<int>(0), bob.err());
    CHECK_EQ(bob.out(), "--- [INCOMING] message from alpha ---\nquestion?\n");
    // The question has already been delivered, so a ring still running shows that delivery alone
    // does not end it.
    CHECK(!ring.wait_for(300ms).has_value(), "ring must wait for the reply");
    // No poll runs for alpha; the ring itself receives the answer and prints it in the format a
    // poll uses.
    CHECK_EQ(home.run({"send", "alpha", "bob"}, "answer!").status, 0);
    CHECK(ring.wait_for(5s) == std::optional<int>(0), ring.err());
    CHECK_EQ(ring.out(), "--- [INCOMING] message from bob ---\nanswer!\n");
}

VORN_CASE(e2e, exit_statuses_and_usage) {
    Home home;
    auto version = home.run({"--version"});
    CHECK(version.status == 0 && version.out == "vorn 1.9.1\n");
    auto missing = home.run({"poll"});
    CHECK(missing.status == 64 && has(missing.err, "<ID>"), missing.err);
    CHECK_EQ(home.run({}).status, 64);
    CHECK_EQ(home.run({"ring", "bob"}).status, 64);
    CHECK_EQ(home.run({"stop"}).status, 64);
    auto later = home.run({"live", "start", "alpha"});
    CHECK(later.status == 1 && has(later.err, "not available"), later.err);
    // The perch must exist, or the next send would also exit 1, but for an unknown id instead of
    // an empty body.
    home.setup("alpha");
    auto empty = home.run({"send", "alpha"}, "\n\n");
    CHECK(empty.status == 1 && has(empty.err, "empty message"), empty.err);
    // With an interval of zero the poll ends at once with status 0 and prints the trigger line,
    // though no mail has come.
    auto pulse = home.run({"poll", "alpha", "--pulse-interval", "0"});
    CHECK(pulse.status == 0 && pulse.out == "PULSE_TRIGGER\n", pulse.out, pulse.err);
}

VORN_CASE(e2e, list_whoami_stop_and_cleanup) {
    Home home;
    // Only alpha gets a session and only bob gets a poll, so the checks below can tell a listing
    // by session from one by listener.
    CHECK_EQ(home.run({"setup", "alpha"}, "", {{"VORN_SESSION_ID", "sess-1"}}).status, 0);
    home.setup("bob");
    auto poll = home.poll("bob");
    auto listed = home.run({"list"});
    CHECK(has(listed.out, "ID") && has(listed.out, "alpha") && has(listed.out, "sess-1"), listed.out);
    auto online = home.run({"list", "--online"});
    CHECK(has(online.out, "bob") && !has(online.out, "alpha"), online.out);
    auto me = home.run({"whoami"}, "", {{"VORN_SESSION_ID", "sess-1"}});
    CHECK(me.status == 0 && me.out == "alpha\n", me.out, me.err);
    auto stopped = home.run({"stop", "bob"});
    // Stdout carries just the id of the stopped perch; the explanation goes to stderr.
    CHECK(stopped.status == 0 && stopped.out == "bob\n" && has(stopped.err, "stopped bob (signalled pid"), stopped.out,
          stopped.err);
    CHECK(poll.wait_for(5s) == std::optional<int>(1));
    CHECK(!platform::exists(home.vornery() / "bob" / "ready"));
    CHECK(platform::exists(home.vornery() / "bob" / "spool.db"), "stop keeps the spool");
    auto cleaned = home.run({"cleanup-session", "sess-1"});
    CHECK(cleaned.status == 0 && has(cleaned.err, "CLEANED:alpha"), cleaned.err);
    CHECK_EQ(home.run({"cleanup-session", ""}).status, 64, "an empty session id is refused");
}

VORN_CASE(e2e, one_listener_per_perch_and_stop_spares_stale_pids) {
    Home home;
    home.setup("alpha");
    auto first = home.poll("alpha");
    auto second = home.run({"poll", "alpha"});
    CHECK(second.status == 1 && has(second.err, "already has a listener"), second.err);
    auto kept = common::types::read_info(home.vornery() / "alpha" / "info.json");
    // The record must still name the first poll, so the second may not write its own pid before it
    // is refused.
    CHECK(kept && kept->pid == common::types::PidValue::number(first.pid()), "a refused poll leaves the record alone");
    CHECK(home.run({"send", "alpha"}, "still reaches the first").status == 0);
    // Taking the message ends the first poll, which leaves alpha without a listener for the part
    // that follows.
    CHECK(first.wait_for(5s) == std::optional<int>(0), first.err());

    // A record whose pid outlived its poll (here: an unrelated process) must not get that process signalled.
    auto bystander = check::spawn({VORN_SLEEPER_BINARY, "30"});
    // The existing record is read and only its pid changed, so everything else in it still looks
    // like a normal perch.
    auto record = common::types::read_info(home.vornery() / "alpha" / "info.json");
    record->pid = common::types::PidValue::number(bystander.pid());
    CHECK(common::types::write_info(home.vornery() / "alpha" / "info.json", *record).has_value());
    auto stopped = home.run({"stop", "alpha"});
    // Stopping a perch that is not running still succeeds, but stdout stays empty because nothing
    // was stopped.
    CHECK(stopped.status == 0 && stopped.out.empty() &&
              has(stopped.err, "alpha was not running (recorded pid") &&
              has(stopped.err, "has no listener registered for this perch; not signalled"),
          stopped.out, stopped.err);
    CHECK(!bystander.wait_for(300ms).has_value(), "the bystander must still run");
}

}  // namespace e2e::tests
