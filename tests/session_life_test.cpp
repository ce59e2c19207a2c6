// A session's whole life as the host drives it: the Stop hook's waiter is a listener like any other (listed,
// stopped, cleaned up), and it never wakes the session for nothing.
#include "common/registry.hpp"
#include "common/types.hpp"
#include "hook_home.hpp"

namespace session_life::tests {

using namespace hook_home;

namespace {

// The second argument is a run of extra JSON fields, so it starts with its own comma. Every waiter
// in this file that answers a Stop hook is fed this payload.
const std::string kStop = payload("Stop", R"(,"stop_hook_active":false)");
const Env kInteractive{{"CLAUDE_CODE_ENTRYPOINT", "cli"}};

// True once the waiter's registry row names it.
bool listens(const HookHome& home, std::uint32_t pid) {
    // 500 tries with a 10 ms sleep between them give the waiter at least five seconds to register
    // before the answer is false.
    for (int i = 0; i < 500; ++i) {
        auto row = common::listener::lookup_registration("alpha", home.vornery());
        // A failed lookup and a missing row both count as "not yet". A row with another pid does
        // not count either, so a leftover registration cannot pass for this waiter.
        if (row && *row && (*row)->pid == static_cast<std::int64_t>(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Gives nullopt when the record holds no numeric pid, which is how a released perch shows. An
// unreadable record fails the check instead, so it is never mistaken for a release.
std::optional<std::int64_t> recorded_pid(const HookHome& home) {
    auto record = common::types::read_info(home.vornery() / "alpha" / "info.json");
    CHECK(record.has_value(), "the record of alpha is unreadable");
    const auto* pid = record->pid.as_number();
    return pid ? std::optional<std::int64_t>(*pid) : std::nullopt;
}

}  // namespace

VORN_CASE(session_life, the_stop_waiter_is_listed_and_ended_by_stop_and_by_session_cleanup) {
    HookHome home;
    home.setup_in_session("alpha");
    struct Ender {
        const char* note;
        std::function<void()> end;
    };
    // The three ways to end a waiter run in this order against the same home and perch, so each
    // one must leave alpha fit for the next round's waiter.
    const Ender enders[] = {
        {"stop alpha",
         [&] {
             auto stopped = home.run({"stop", "alpha"});
             CHECK_EQ(stopped.status, 0, stopped.err);
             // Standard output carries the bare id alone, exact to the newline; the sentence for
             // people goes to standard error.
             CHECK_EQ(stopped.out, "alpha\n");
             CHECK(has(stopped.err, "stopped alpha"), stopped.err);
         }},
        {"stop --all",
         [&] {
             auto stopped = home.run({"stop", "--all"});
             CHECK_EQ(stopped.out, "alpha\n", stopped.err);
             CHECK(has(stopped.err, "stopped 1 perch"), stopped.err);
         }},
        {"cleanup-session from the SessionEnd payload",
         [&] {
             auto cleaned = home.hook("cleanup-session", payload("SessionEnd", R"(,"reason":"prompt_input_exit")"));
             CHECK_EQ(cleaned.status, 0);
             CHECK(has(cleaned.err, "CLEANED:alpha"), cleaned.err);
         }},
    };
    for (const auto& ender : enders) {
        auto waiter = home.spawn_hook("hook-check", kStop, kInteractive);
        // The waiter must be registered before the ender runs, or there would be no listener to
        // list or stop.
        CHECK(listens(home, waiter.pid()), ender.note, ": the waiter never listened: ", waiter.err());
        CHECK(recorded_pid(home) == std::optional<std::int64_t>(waiter.pid()), ender.note, ": the record does not name the waiter");
        auto listed = home.run({"list", "--online"});
        CHECK(has(listed.out, "alpha") && has(listed.out, std::to_string(waiter.pid())), ender.note, ": ", listed.out);

        ender.end();
        auto ended = waiter.wait_for(5s);
        // An empty optional means the five seconds ran out with the waiter still running, so the
        // status may be read only after this check.
        CHECK(ended.has_value(), ender.note, ": the waiter did not end: ", waiter.err());
#ifndef _WIN32
        // A stop request lets it release the perch; Windows ends it outright (exit 1), record untouched.
        CHECK_EQ(*ended, 0, ender.note, ": ", waiter.err());
        CHECK(!recorded_pid(home), ender.note, ": the record still names the waiter");
#endif
        // Nobody listens any more: the next message waits instead of being taken by a waiter that should be gone.
        auto sent = home.run({"send", "alpha", "bob"}, "after the end");
        CHECK(has(sent.err, "(queued: no listener)"), ender.note, ": ", sent.err);
        // Exactly one holds in every round only because the poll below takes the message out
        // again. Mail left over would make it two in the second round and could wake that round's
        // waiter at once.
        CHECK_EQ(home.waiting("alpha"), 1, ender.note);
        auto polled = home.run({"poll", "alpha", "--timeout", "100"});
        CHECK(has(polled.out, "after the end"), ender.note, ": ", polled.err);
    }
}

VORN_CASE(session_life, a_waiter_whose_reader_went_away_exits_0_and_leaves_the_mail) {
    check::only_on({"linux"}, "it gives the waiter a standard error whose reader is gone through /bin/sh");
    HookHome home;
    home.setup_in_session("alpha");
    // The shell's own status is that of `true`, so the waiter's exit code has to come back through
    // this file. In the script `$0` is the vorn binary and `$1` is this path.
    auto status_file = home.scratch.path() / "status";
    // `true` ends at once, so the waiter's standard error is a pipe nobody reads.
    auto shell = vorn_home::start({"/bin/sh", "-c", R"(("$0" hook-check; echo $? >"$1") 2>&1 | true)", VORN_BINARY,
                                   status_file.string()},
                                  home.hook_env({{"KIV_HOME", home.scratch.path().string()}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}}),
                                  kStop);
    // Any row for alpha will do here: the process started is the shell, whose pid is not the
    // waiter's, so listens() cannot be used.
    auto row = [&] {
        auto found = common::listener::lookup_registration("alpha", home.vornery());
        return found && *found;
    };
    for (int i = 0; i < 500 && !row(); ++i) std::this_thread::sleep_for(10ms);
    CHECK(row(), "the waiter never listened");
    home.send("alpha", "bob", "keep me", false);
    // The shell waits for its whole pipeline, so once it ends the subshell has already written the
    // status file.
    CHECK(shell.wait_for(10s).has_value(), "the waiter did not end");
    auto status = platform::read_file(status_file);
    CHECK(status.has_value());
    // Death by SIGPIPE would be recorded as 141 (128 + 13), and 2 is the status a waiter gives
    // when mail wakes the session, so only 0 is right.
    CHECK_EQ(*status, "0\n", "a broken pipe must not kill the waiter, nor make the host wake the session");
    // The message could not be shown to anybody, so it must still be waiting for a later reader.
    CHECK_EQ(home.waiting("alpha"), 1);
}

namespace {

// Has to differ from kSession, since the checks tell a moved perch from an unmoved one by
// comparing the recorded id with these two.
constexpr const char* kNewSession = "5d1e0c2a-7b3f-4e8a-9c61-2f4b8d0e7a13";

std::string session_start_after_clear() {
    return std::string(R"({"session_id":")") + kNewSession +
           R"(","transcript_path":"/tmp/t2.jsonl","cwd":"/tmp","hook_event_name":"SessionStart","source":"clear"})";
}

// An unreadable record gives nullopt, which equals no id, so the comparisons below fail with their
// own message.
std::optional<std::string> session_of(const HookHome& home, const std::string& id) {
    auto record = common::types::read_info(home.vornery() / id / "info.json");
    if (!record) return std::nullopt;
    return record->session_id;
}

}  // namespace

VORN_CASE(session_life, a_cleared_session_takes_its_perches_to_its_new_id) {
    const std::string end_by_clear = payload("SessionEnd", R"(,"reason":"clear")");
    // The test process plays the host: its pid goes to both the end and the start hook as
    // CLAUDE_PID, and that shared value links the two session ids.
    const std::string us = std::to_string(platform::process_id());
    {
        // The same host process ends the old id and starts the new one: the perches and their mail go along.
        HookHome home;
        home.setup_in_session("alpha");
        auto old_waiter = home.spawn_hook("hook-check", kStop, kInteractive);
        CHECK(listens(home, old_waiter.pid()), old_waiter.err());
        home.send("alpha", "bob", "before the clear", true);
        auto ended = home.hook("cleanup-session", end_by_clear, {{"CLAUDE_PID", us}});
        // With the reason "clear" the hook must not report CLEANED, as it does for
        // "prompt_input_exit" in the first case.
        CHECK(ended.status == 0 && !has(ended.err, "CLEANED"), ended.err);
        CHECK(platform::exists(home.vornery() / "alpha" / "ready"), "the perch was soft-stopped");
        // The old id's waiter lets go, so the new session's own waiter can listen.
        CHECK(old_waiter.wait_for(5s).has_value(), "the cleared session's waiter still runs");
#ifndef _WIN32
        CHECK(!recorded_pid(home), "the record still names the old waiter");
#endif
        // Started before plugin-session-start on purpose: alpha may not belong to the new id yet,
        // so this waiter has to keep looking until the perch arrives.
        auto new_waiter = home.spawn_hook("hook-check", std::string(R"({"session_id":")") + kNewSession +
                                                            R"(","hook_event_name":"SessionStart","source":"clear"})",
                                          {{"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"CLAUDE_PID", us}});
        auto started = home.hook("plugin-session-start", session_start_after_clear(), {{"CLAUDE_PID", us}});
        auto intro = context_of(started, "SessionStart");
        CHECK(has(intro, "Perches of this session:\n- alpha (listener, 1 waiting)"), intro);
        // Bob's message was sent while the old waiter listened, so finding it here shows that
        // waiter did not use it up.
        CHECK(has(intro, "--- [INCOMING] message from bob ---\nbefore the clear"), intro);
        CHECK(session_of(home, "alpha") == kNewSession, "the perch stayed with the cleared session");
        auto mine = home.spawn({"whoami"}, "", {{"VORN_SESSION_ID", kNewSession}});
        CHECK(mine.wait_for(20s) == std::optional<int>(0), mine.err());
        CHECK_EQ(mine.out(), "alpha\n");
        // The waiter started with the new session found the perch once it came over, and mail wakes it.
        CHECK(listens(home, new_waiter.pid()), "the new session's waiter never listened: ", new_waiter.err());
        home.send("alpha", "carol", "after the clear", false);
        CHECK(new_waiter.wait_for(5s) == std::optional<int>(2), new_waiter.err());
        // The whole of standard error is compared, so bob's message, already shown in the
        // introduction, must not come a second time.
        CHECK_EQ(new_waiter.err(), "--- [INCOMING] message from carol ---\nafter the clear\n");
    }
    struct Row {
        const char* note;
        // CLAUDE_PID for the end hook and for the start hook; nullopt stands for a host that names
        // no process.
        std::optional<std::string> end_host, start_host;
    };
    const Row unlinked[] = {
        {"the host names no process", std::nullopt, std::nullopt},
        {"another host process starts the new id", us, "1"},
    };
    for (const auto& row : unlinked) {
        HookHome home;
        home.setup_in_session("alpha");
        auto ended = home.hook("cleanup-session", end_by_clear, {{"CLAUDE_PID", row.end_host}});
        CHECK(ended.status == 0 && !has(ended.err, "CLEANED"), row.note, ": ", ended.err);
        CHECK(platform::exists(home.vornery() / "alpha" / "ready"), row.note, ": the perch was soft-stopped");
        auto started = home.hook("plugin-session-start", session_start_after_clear(), {{"CLAUDE_PID", row.start_host}});
        auto intro = context_of(started, "SessionStart");
        // Without a matching host pid on both sides the perch stays with the old id, still ready,
        // until somebody takes it over.
        CHECK(session_of(home, "alpha") == kSession, row.note, ": the perch moved without a link");
        // The way back that the new session is told of works as printed.
        const std::string take_over = " poll NAME --session-id " + std::string(kNewSession) + " --pulse-interval 1";
        CHECK(has(intro, "Take one over with: \"") && has(intro, take_over), row.note, ": ", intro);
        // The printed command with alpha for NAME. No mail was sent in this home, so the short
        // pulse interval is what lets the poll return with status 0.
        auto taken = home.run({"poll", "alpha", "--session-id", kNewSession, "--pulse-interval", "1"});
        CHECK_EQ(taken.status, 0, taken.err);
        CHECK(session_of(home, "alpha") == kNewSession, row.note, ": the take-over did not bind the perch");
    }
}

}  // namespace session_life::tests
