// What the hooks must never do to mail: answer an event the host would drop, drop a payload for its size, take a
// user's perch for a subagent's worker, give two subagents one worker, copy moved mail again after a kill, delete
// the only whole copy of a long message, or wait past the host's patience.
#include <set>

#include "sqlite/db.hpp"
#include "compat/spool_compat.hpp"
#include "hook_home.hpp"
#include "testing/child.hpp"

namespace hook_mail::tests {

using namespace hook_home;

namespace {

// How a message "note" from "bob" appears in the context. Cases that look for it must send exactly
// that body from that sender.
constexpr const char* kFrame = "--- [INCOMING] message from bob ---\nnote";

// Differs from payload() in that the event can be missing: nullopt leaves the member out
// altogether instead of writing an empty name. `extra` is pasted in as it stands, so it has to
// begin with a comma.
std::string session_payload(const std::optional<std::string>& event, const std::string& extra = {}) {
    std::string text = std::string(R"({"session_id":")") + kSession + "\"";
    if (event) text += R"(,"hook_event_name":")" + *event + "\"";
    return text + extra + "}";
}

// Goes by directory name alone, so a perch a user had named "alpha-w1" would be listed too; the
// caller has to use a home without such names. Directory iteration has no fixed order, hence the
// sort, which is by text: "alpha-w10" comes before "alpha-w2".
std::vector<std::string> workers_of(const HookHome& home, const std::string& parent) {
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(home.vornery())) {
        auto name = entry.path().filename().string();
        if (name.starts_with(parent + "-w")) ids.push_back(name);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Returns once the hook has ended, so the worker perch can be used straight away. The first agent
// started under alpha gets alpha-w1, a name the cases below rely on when they send mail to it. The
// hook has to be silent on both streams.
void start_subagent(const HookHome& home, const std::string& agent) {
    auto ran = home.hook("hook-subagent-start",
                         payload("SubagentStart", R"(,"agent_id":")" + agent + R"(","agent_type":"Explore")"));
    CHECK(ran.status == 0 && ran.out.empty() && ran.err.empty(), ran.err);
}

}  // namespace

// Runs one command with one event per row against a single waiting message. An answer has to carry
// the payload's own event even when another command usually serves it, as with hook-prompt and
// PostToolUse. Where no answer is due, the message and its marker must survive, because mail
// marked as delivered without being shown would be lost.
VORN_CASE(hook_mail, the_answer_names_the_payloads_own_event_and_only_one_the_host_passes_on) {
    struct Row {
        const char* command;
        std::optional<std::string> event;
        bool answered;
    };
    // "PreToolUseX" shows that the event name is compared whole and not by its beginning; the rows
    // without a value leave the event out of the payload.
    const Row rows[] = {
        {"hook-prompt", "UserPromptSubmit", true},     {"hook-prompt", "PostToolUse", true},
        {"hook-prompt", "Notification", false},        {"hook-prompt", std::nullopt, false},
        {"hook-check", "PreToolUse", true},            {"hook-check", "PostToolUse", true},
        {"hook-check", "SubagentStart", true},         {"hook-check", "SessionEnd", false},
        {"hook-check", std::nullopt, false},           {"hook-check", "PreToolUseX", false},
        {"plugin-session-start", "SessionStart", true}, {"plugin-session-start", "PostToolUse", true},
        {"plugin-session-start", "Stop", false},       {"plugin-session-start", std::nullopt, false},
        {"plugin-session-start", "SubagentStop", false},
    };
    for (const auto& row : rows) {
        const std::string what = std::string(row.command) + " " + row.event.value_or("(no event)");
        // A fresh home for each row keeps mail left by an unanswered row from showing up in the
        // next one.
        HookHome home;
        home.setup_in_session("alpha");
        home.send("alpha", "bob", "note", true);
        auto ran = home.hook(row.command, session_payload(row.event));
        CHECK(ran.status == 0 && ran.err.empty(), what, ": ", ran.err);
        if (row.answered) {
            CHECK(has(context_of(ran, *row.event), kFrame), what, ": ", ran.out);
            // The user, who does not see the context, is told that mail came and from whom, never what it says.
            CHECK_EQ(notice_of(ran), "vorn: 1 message for alpha from bob", what);
            CHECK_EQ(home.waiting("alpha"), 0, what);
        } else {
            CHECK_EQ(ran.out, "", what);
            CHECK_EQ(home.waiting("alpha"), 1, what, ": the host would have dropped it");
            CHECK(home.marker("alpha"), what);
        }
    }
}

VORN_CASE(hook_mail, a_tool_result_over_the_payload_bound_is_still_served) {
    HookHome home;
    home.setup_in_session("alpha");
    // The worker has to exist before carol's message is sent to it.
    start_subagent(home, "agent-1");
    home.send("alpha", "bob", "note", true);
    home.send("alpha-w1", "carol", "for the subagent", true);
    // A long test log, with escapes, ahead of the fields that matter.
    std::string log;
    while (log.size() < 1600 * 1024) log += "PASS test_" + std::to_string(log.size()) + "\\t\\\"ok\\\"\\n";
    // Puts the session ahead of the long log and the event and agent behind it, so a reader that
    // stopped at the size bound would miss the fields that decide who gets the mail. The log
    // already holds JSON escapes, so it can be pasted into the string unchanged.
    auto big = [&](const std::string& agent_part) {
        return std::string(R"({"session_id":")") + kSession + R"(","tool_name":"Bash","tool_input":{"command":"make test"},)" +
               R"("tool_response":{"stdout":")" + log + R"(","stderr":"","interrupted":false},"tool_use_id":"t1",)" +
               R"("hook_event_name":"PostToolUse")" + agent_part + "}";
    };
    // Keeps the case meaningful: the log alone is at least 1,638,400 bytes, against a bound of
    // 1,048,576.
    CHECK(big("").size() > 1024 * 1024);

    // The same large payload is sent twice, first with an agent and then without. The first call
    // may show only carol's message and the second only bob's, so an agent_id lost behind the log
    // would show up as the wrong recipient.
    auto inside = home.hook("hook-check", big(R"(,"agent_id":"agent-1")"));
    CHECK_EQ(context_of(inside, "PostToolUse"),
             "vorn: mail for alpha-w1 (answer with: echo \"<text>\" | \"$VORN\" send <sender> alpha-w1)\n\n"
             "--- [INCOMING] message from carol ---\nfor the subagent");
    CHECK_EQ(notice_of(inside), "vorn: 1 message for alpha-w1 from carol");
    auto main = home.hook("hook-check", big(""));
    CHECK_EQ(context_of(main, "PostToolUse"), std::string(kHeader) + "\n\n" + kFrame);
    CHECK_EQ(home.waiting("alpha"), 0);

    // Large or small, a payload naming its session twice is none.
    home.send("alpha", "bob", "note", true);
    // The second session_id has the same value as the first and still makes the payload invalid:
    // the hook stays silent and the new message keeps waiting.
    auto twice = big(std::string(R"(,"session_id":")") + kSession + "\"");
    auto refused = home.hook("hook-check", twice);
    CHECK(refused.status == 0 && refused.out.empty(), refused.out);
    CHECK_EQ(home.waiting("alpha"), 1);
}

// A name ending in "-w1" must not be enough to make a perch a worker. Both homes set such a perch
// up the ordinary way: once beside alpha, where it could be retired and its mail moved, and once
// as the session's only perch.
VORN_CASE(hook_mail, a_users_perch_named_like_a_worker_is_never_taken_for_one) {
    {
        HookHome home;
        home.setup_in_session("alpha");
        home.setup_in_session("ci-w1");
        home.send("ci-w1", "bob", "note", true);
        auto ran = home.hook("plugin-session-start", payload("SessionStart", R"(,"source":"resume")"));
        auto text = context_of(ran, "SessionStart");
        CHECK(platform::exists(home.vornery() / "ci-w1" / "info.json"), "ci-w1 was retired: ", text);
        CHECK(has(text, "- ci-w1 (listener, 1 waiting)") && has(text, "vorn: mail for ci-w1"), text);
        // Had ci-w1 been treated as a worker, bob's message would have turned up in alpha's spool.
        auto parent = common::spool::peek_all("alpha", home.vornery());
        CHECK(parent && parent->empty(), "ci-w1's mail was moved to alpha");
    }
    {
        HookHome home;
        home.setup_in_session("deploy-w2");
        auto resumed = home.hook("session-resume", payload("SessionStart"));
        CHECK(has(resumed.out, "- deploy-w2 (listener"), resumed.out, resumed.err);
        CHECK(platform::exists(home.vornery() / "deploy-w2" / "info.json"), "the session's only perch was retired");
        // It is the session's perch, so a subagent's worker hangs off it.
        start_subagent(home, "agent-1");
        // The suffix is added to the whole perch name, so the first worker of deploy-w2 is
        // deploy-w2-w1.
        auto worker = common::types::read_info(home.vornery() / "deploy-w2-w1" / "info.json");
        CHECK(worker && worker->parent_id == std::optional<std::string>("deploy-w2"), "no worker for deploy-w2");
    }
}

VORN_CASE(hook_mail, subagents_starting_together_each_get_a_worker_of_their_own) {
    check::only_on({"linux", "windows"}, "under Wine, starting several vorn.exe at once intermittently fails in CreateProcess");
    HookHome home;
    home.setup_in_session("alpha");
    constexpr int kAgents = 48;
    // The hooks are started in one loop and waited for in another, so that they overlap and
    // compete for the same free worker numbers.
    std::vector<platform::Child> starts;
    for (int i = 0; i < kAgents; ++i) {
        starts.push_back(home.spawn_hook("hook-subagent-start",
                                         payload("SubagentStart", R"(,"agent_id":"agent-)" + std::to_string(i) + "\"")));
    }
    for (auto& child : starts) CHECK(child.wait_for(30s) == std::optional<int>(0), child.err());
    std::set<std::string> agents;
    auto workers = workers_of(home, "alpha");
    for (const auto& id : workers) {
        auto record = common::types::read_info(home.vornery() / id / "info.json");
        CHECK(record && record->agent_id && record->parent_id == std::optional<std::string>("alpha"), id);
        // insert() reports false for an agent already seen, which would mean that one agent had
        // been given two perches.
        CHECK(agents.insert(*record->agent_id).second, "two workers for ", *record->agent_id);
    }
    // Since no agent appears twice, 48 agents also mean 48 workers. Two hooks that settled on the
    // same perch would leave one agent out and the count at 47.
    CHECK_EQ(agents.size(), static_cast<std::size_t>(kAgents), "workers: ", workers.size());
}

// Kills the hook up to four times while it moves 60 messages, then lets it finish. After each kill
// every message must still exist somewhere, and the surplus copies may not outnumber the kills so
// far.
VORN_CASE(hook_mail, a_move_to_the_parent_killed_midway_repeats_at_most_one_message_per_kill) {
    HookHome home;
    home.setup_in_session("alpha");
    start_subagent(home, "agent-1");
    constexpr int kMessages = 60;
    std::vector<std::string> bodies;
    for (int i = 0; i < kMessages; ++i) bodies.push_back("m" + std::to_string(i));
    CHECK(common::spool::spool_messages("alpha-w1", "bob", bodies, home.vornery()).has_value());
    const auto stop = payload("SubagentStop", R"(,"agent_id":"agent-1")");

    int kills = 0;
    int midway = 0;
    // Counts how often each body exists across both perches. The bodies m0 to m59 are distinct, so
    // a body identifies its message. The worker is read only while its record exists, since a run
    // may have retired it.
    auto copies = [&] {
        std::map<std::string, int> seen;
        auto parent = common::spool::peek_all("alpha", home.vornery());
        CHECK(parent.has_value());
        for (const auto& row : *parent) ++seen[row.body];
        if (platform::exists(home.vornery() / "alpha-w1" / "info.json")) {
            auto left = common::spool::peek_all("alpha-w1", home.vornery());
            CHECK(left.has_value());
            for (const auto& row : *left) ++seen[row.body];
        }
        return seen;
    };
    auto parent_rows = [&] { return common::spool::last_message_id("alpha", home.vornery()).value_or(0); };
    for (int trial = 0; trial < 4 && platform::exists(home.vornery() / "alpha-w1" / "info.json"); ++trial) {
        // Killed once the move has begun: as soon as the parent holds a row more than before.
        auto before = parent_rows();
        auto child = home.spawn_hook("hook-subagent-stop", stop);
        // Polls for up to 5,000 sleeps of a millisecond, so the kill follows soon after the first
        // row arrives and a hook that moves nothing cannot hang the case.
        for (int i = 0; i < 5000 && parent_rows() == before; ++i) std::this_thread::sleep_for(1ms);
        child.send_kill();
        CHECK(child.wait_for(10s).has_value());
        ++kills;
        if (platform::exists(home.vornery() / "alpha-w1" / "info.json")) {
            // A kill counts as midway when the worker still has its record and some of its mail.
            auto left = common::spool::pending_count("alpha-w1", home.vornery());
            if (left && *left > 0) ++midway;
        }
        int extra = 0;
        auto seen = copies();
        for (const auto& body : bodies) {
            CHECK(seen[body] >= 1, body, " was lost after ", kills, " kill(s)");
            // Copies beyond the first are surplus. If m7 is in both perches after the first kill,
            // seen is 2 and extra is 1, which one kill allows; a second doubled message at that
            // point would fail.
            extra += seen[body] - 1;
        }
        CHECK(extra <= kills, extra, " extra copies after ", kills, " kill(s)");
    }
    // Without this the case could pass although no kill had ever interrupted a move.
    CHECK(midway >= 1, "no kill landed while mail was being moved");
    // Each run moves what its deadline allows (on a loaded machine not all 60 rows); the worker goes once empty.
    for (int run = 0; run < 10 && platform::exists(home.vornery() / "alpha-w1"); ++run) {
        auto finished = home.hook("hook-subagent-stop", stop);
        CHECK_EQ(finished.status, 0, finished.err);
    }
    CHECK(!platform::exists(home.vornery() / "alpha-w1"), "the worker is retired in the end");
    int total = 0;
    for (const auto& [body, n] : copies()) total += n;
    // The lower bound says nothing was lost, the upper that finishing added no copies of its own:
    // after four kills, 60 to 64 rows.
    CHECK(total >= kMessages && total <= kMessages + kills, total, " rows after ", kills, " kill(s)");
}

// Follows one message through three hooks: session end and the first start meet a held lock and
// have to leave the worker with its mail, then a second start finds the lock free, moves the
// message to alpha and shows it.
VORN_CASE(hook_mail, a_worker_whose_mail_cannot_move_is_kept_at_session_end_and_retired_at_the_next_start) {
    HookHome home;
    home.setup_in_session("alpha");
    start_subagent(home, "agent-1");
    home.send("alpha-w1", "bob", "note", true);
    {
        // A reader stalled on the worker holds its lock through the session's end and the next start.
        auto held = platform::FileLock::acquire(home.vornery() / "alpha-w1" / ".delivery.lock");
        CHECK(held.has_value());
        auto ended = home.hook("cleanup-session", payload("SessionEnd"));
        CHECK_EQ(ended.status, 0, ended.err);
        // The worker is named on standard error although it stays; the count that follows is what
        // shows its mail was kept.
        CHECK(has(ended.err, "CLEANED:alpha-w1"), ended.err);
        CHECK_EQ(home.waiting("alpha-w1"), 1, "the worker was removed with its mail");

        auto started = std::chrono::steady_clock::now();
        auto intro = home.hook("plugin-session-start", payload("SessionStart", R"(,"source":"resume")"));
        // The held lock may delay the start but not block it, and the introduction still has to
        // come out.
        CHECK(std::chrono::steady_clock::now() - started < 7s);
        CHECK(context_of(intro, "SessionStart").starts_with("vorn messaging is on for this session"), intro.out);
        CHECK_EQ(home.waiting("alpha-w1"), 1);
    }
    auto resumed = home.hook("plugin-session-start", payload("SessionStart", R"(,"source":"resume")"));
    // Move and delivery happen in the same run: the note is shown under alpha's header, not the
    // worker's.
    CHECK(has(context_of(resumed, "SessionStart"), "vorn: mail for alpha") && has(resumed.out, "note"), resumed.out);
    CHECK(!platform::exists(home.vornery() / "alpha-w1"), "the worker is retired once its mail could move");
}

// Shows a 20,000-character message through the worker, so that its whole text is saved to a file,
// then removes the worker and ends the session. The file has to survive both, and afterwards only
// its age may decide whether doctor removes it.
VORN_CASE(hook_mail, an_oversize_message_outlives_its_perch_until_doctor_clears_it_after_a_week) {
    HookHome home;
    home.setup_in_session("alpha");
    start_subagent(home, "agent-1");
    home.send("alpha-w1", "bob", std::string(20000, 'x'), true);
    auto shown = home.hook("hook-check", payload("PreToolUse", R"(,"agent_id":"agent-1")"));
    auto saved = home.oversize_files();
    CHECK_EQ(saved.size(), 1u);
    CHECK(has(context_of(shown, "PreToolUse"), "the whole text is in " + saved[0].string()), shown.out);

    (void)home.hook("hook-subagent-stop", payload("SubagentStop", R"(,"agent_id":"agent-1")"));
    CHECK(!platform::exists(home.vornery() / "alpha-w1"));
    (void)home.hook("cleanup-session", payload("SessionEnd"));
    CHECK(platform::exists(saved[0]), "retiring or cleaning up the perch deleted the only whole copy");

    // A recent file in the same directory is the counterexample: doctor must neither report nor
    // delete it.
    auto fresh = saved[0].parent_path() / "alpha-9-1.txt";
    CHECK(platform::write_file(fresh, "recent").has_value());
    // One hour more than seven days, 169 in all, puts the file just past the limit.
    auto week_ago = std::chrono::system_clock::now() - std::chrono::hours(24 * 7 + 1);
    CHECK(platform::set_modification_time(saved[0], week_ago).has_value());
    auto looked = home.run({"doctor"});
    CHECK(has(looked.out, "problem: saved oversize message " + saved[0].string() + " is older than seven days"), looked.out);
    CHECK(!has(looked.out, fresh.string()), looked.out);
    // Plain doctor reports a problem through status 1 and leaves the removal to --fix.
    CHECK_EQ(looked.status, 1, looked.out);
    auto fixed = home.run({"doctor", "--fix"});
    CHECK(has(fixed.out, "fixed: saved oversize message"), fixed.out);
    CHECK(!platform::exists(saved[0]) && platform::exists(fresh));
}

VORN_CASE(hook_mail, a_hook_gives_up_by_its_deadline_and_leaves_the_mail_waiting) {
    HookHome home;
    home.setup_in_session("alpha");
    home.send("alpha", "bob", "note", true);
    // Runs the prompt hook while the caller holds something it needs. Giving up has to look like
    // having no mail, with status 0 and no output, while the message and its marker stay for the
    // next attempt.
    auto timed = [&](const char* what) {
        auto started = std::chrono::steady_clock::now();
        auto ran = home.hook("hook-prompt", payload("UserPromptSubmit"));
        auto took = std::chrono::steady_clock::now() - started;
        // The host waits 10 s; the hook gives up after about 2 s.
        CHECK(took < 7s, what, ": the hook took ",
              std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), " ms");
        CHECK(ran.status == 0 && ran.out.empty(), what, ": ", ran.out);
        CHECK_EQ(home.waiting("alpha"), 1, what);
        CHECK(home.marker("alpha"), what);
    };
    {
        // A reader stalled between showing and marking holds the delivery lock.
        auto held = platform::FileLock::acquire(home.vornery() / "alpha" / ".delivery.lock");
        CHECK(held.has_value());
        timed("delivery lock held");
    }
    {
        auto db = common::sqlite::Db::open(home.vornery() / "alpha" / "spool.db");
        CHECK(db.has_value());
        // An immediate transaction takes SQLite's write lock at once, without a write of its own.
        // `writing` is declared after `db`, so it is destroyed first when the block ends.
        auto writing = common::sqlite::Transaction::begin_immediate(*db);
        CHECK(writing.has_value());
        timed("spool held by a writer");
    }
    // With both obstacles gone the same message is delivered, so the failed attempts cost nothing
    // but time.
    auto ran = home.hook("hook-prompt", payload("UserPromptSubmit"));
    CHECK(has(context_of(ran, "UserPromptSubmit"), kFrame), ran.out);
}

}  // namespace hook_mail::tests
