// The hook commands as the host runs them: the built binary, a payload on standard input, a private home. Each
// case checks what the host would see (exit code, standard output as JSON, standard error) and what changed on disk.
#include "compat/spool_compat.hpp"
#include "hook_home.hpp"
#include "common/registry.hpp"
#include "testing/child.hpp"

namespace hooks_e2e::tests {

using namespace hook_home;

// Runs each hook twice on one deferred message. The first call has to deliver it and clear both
// the spool and the marker; the second has to find nothing, say nothing and leave the files as
// they were.
VORN_CASE(hooks_e2e, deferred_mail_reaches_the_model_once_at_a_prompt_or_tool_call) {
    const std::pair<const char*, const char*> hooks[] = {{"hook-prompt", "UserPromptSubmit"}, {"hook-check", "PreToolUse"}};
    for (const auto& [command, event] : hooks) {
        HookHome home;
        home.setup_in_session("alpha");
        home.send("alpha", "bob", "hello alpha\nsecond line", true);
        CHECK(home.marker("alpha"));
        // Gives each event the fields that go with it. The text begins with a comma because
        // payload() pastes it directly behind the event name.
        auto extra = std::string(event) == "PreToolUse" ? R"(,"tool_name":"Bash","tool_input":{"command":"ls"})"
                                                        : R"(,"prompt":"hi")";
        auto first = home.hook(command, payload(event, extra));
        CHECK_EQ(first.status, 0, first.err);
        CHECK_EQ(first.err, "");
        CHECK_EQ(context_of(first, event),
                 std::string(kHeader) + "\n\n--- [INCOMING] message from bob ---\nhello alpha\nsecond line", command);
        CHECK_EQ(home.waiting("alpha"), 0, command);
        CHECK(!home.marker("alpha"), command, ": the marker goes with the mail");

        // Taken after the first delivery, so it covers only what the second call does. The
        // comparison is by file name and content across the whole scratch directory, user and
        // configuration directories included.
        auto before = files_below(home.scratch.path());
        auto second = home.hook(command, payload(event, extra));
        CHECK(second.status == 0 && second.out.empty() && second.err.empty(), command, ": ", check::show(second.out));
        CHECK(files_below(home.scratch.path()) == before, command, ": the second call opened or wrote something");
    }
}

// Delivery counts only once the text has been written. Both redirections make that write fail,
// after which the message has to be waiting again for a hook whose output can be read.
VORN_CASE(hooks_e2e, mail_whose_context_cannot_be_written_stays_waiting) {
    check::only_on({"linux"}, "it closes the hook's standard output and writes to /dev/full through /bin/sh");
    // Standard output closed, or a device that refuses every write: the host never saw the text.
    const char* redirections[] = {">&-", ">/dev/full"};
    for (const char* redirect : redirections) {
        HookHome home;
        home.setup_in_session("alpha");
        home.send("alpha", "bob", "keep me", true);
        // With sh -c the first argument after the script becomes $0, so the binary's path reaches
        // exec without being quoted into the script. exec replaces the shell, which makes the
        // status that of the hook itself. This goes around home.spawn_hook, so KIV_HOME is given
        // by hand.
        auto child = vorn_home::start({"/bin/sh", "-c", std::string("exec \"$0\" hook-prompt ") + redirect, VORN_BINARY},
                                      home.hook_env({{"KIV_HOME", home.scratch.path().string()}}), payload("UserPromptSubmit"));
        // A failed write still ends with status 0: the trouble shows in the mail that stays, not
        // in the exit code.
        CHECK(child.wait_for(20s) == std::optional<int>(0), redirect, ": ", child.err());
        CHECK_EQ(home.waiting("alpha"), 1, redirect);
        CHECK(home.marker("alpha"), redirect, ": the marker must come back");

        auto retry = home.hook("hook-prompt", payload("UserPromptSubmit"));
        CHECK(has(context_of(retry, "UserPromptSubmit"), "--- [INCOMING] message from bob ---\nkeep me"), retry.out);
        CHECK_EQ(home.waiting("alpha"), 0, redirect);
    }
}

// Sends five messages of 3,000 characters and takes them out in rounds of two, two and one,
// checking at each step which were carried, how many remain and whether the closing line gives
// that number.
VORN_CASE(hooks_e2e, the_context_cap_keeps_the_rest_waiting_and_says_how_many) {
    HookHome home;
    home.setup_in_session("alpha");
    // The first letter identifies a message and the 2,999 dots only bring it to size.
    for (char c : std::string("abcde")) home.send("alpha", "bob", std::string(1, c) + std::string(2999, '.'), true);
    // Two messages of 3,000 characters fit under 9,000 with their headers; a third does not.
    const std::pair<std::string, std::int64_t> rounds[] = {{"ab", 3}, {"cd", 1}, {"e", 0}};
    for (const auto& [expected, left] : rounds) {
        auto ran = home.hook("hook-prompt", payload("UserPromptSubmit"));
        auto text = context_of(ran, "UserPromptSubmit");
        CHECK(text.size() <= 9000, text.size());
        std::string carried;
        // Each message follows a header line ending in "---\n", so the character after that is the
        // message's letter. Two headers in the first round give "ab". The bodies contain no dashes
        // that could be mistaken for a header.
        for (std::size_t at = 0; (at = text.find("---\n", at)) != std::string::npos; at += 4) carried += text[at + 4];
        CHECK_EQ(carried, expected, "oldest first, in order");
        CHECK_EQ(home.waiting("alpha"), left);
        // The marker has to outlive a partial delivery, or nothing would point to the messages
        // left behind.
        CHECK_EQ(home.marker("alpha"), left > 0, "the marker stays while mail waits");
        if (left > 0) {
            CHECK(text.ends_with("\n\nvorn: " + std::to_string(left) +
                                 " more message(s) wait; they follow at the next prompt or tool call."),
                  text.substr(text.size() - 120));
        } else {
            CHECK(!has(text, "more message(s) wait"), text);
        }
    }
    // A fourth prompt finds nothing, not even a line saying that zero messages wait.
    CHECK_EQ(home.hook("hook-prompt", payload("UserPromptSubmit")).out, "");
}

VORN_CASE(hooks_e2e, an_oversized_message_is_previewed_and_saved_whole) {
    HookHome home;
    home.setup_in_session("alpha");
    std::string body = "BEGIN";
    while (body.size() < 20000) body += " word" + std::to_string(body.size());
    // The two ends of the body are marked: BEGIN lies inside the preview, END far outside it, so a
    // file cut short would be noticed.
    body += " END";
    home.send("alpha", "bob", body, true);

    auto text = context_of(home.hook("hook-check", payload("PreToolUse")), "PreToolUse");
    auto saved = home.oversize_files();
    CHECK_EQ(saved.size(), 1u);
    CHECK(saved[0].filename().string().starts_with("alpha-"), saved[0]);
    // The preview is the first 500 characters of the body, followed by a line naming the file. The
    // comparison is of the whole text, so nothing else may be added.
    CHECK_EQ(text, std::string(kHeader) + "\n\n--- [INCOMING] message from bob ---\n" + body.substr(0, 500) +
                       "\n[message continues: the whole text is in " + saved[0].string() + "]");
    // The file holds the sender, an empty line and then the body unshortened.
    CHECK_EQ(*platform::read_file(saved[0]), "from: bob\n\n" + body);
    // A preview counts as delivery. Nothing stays in the spool, so the file is from then on where
    // the whole text can be found.
    CHECK_EQ(home.waiting("alpha"), 0);
}

VORN_CASE(hooks_e2e, payloads_that_name_no_known_session_change_nothing) {
    // None of these yields a session: empty input, text that is not JSON, an array, a number as
    // the id, the id given twice, a byte order mark in front, and a payload without its opening
    // brace.
    const std::string malformed[] = {
        "", "not json", "[]", R"({"session_id":5,"hook_event_name":"UserPromptSubmit"})",
        std::string(R"({"session_id":")") + kSession + R"(","session_id":")" + kSession + R"("})",
        "\xEF\xBB\xBF" + payload("UserPromptSubmit"), payload("UserPromptSubmit").substr(1),
    };
    // Well formed, but for a session that owns no perch in this home.
    const std::string unknown = R"({"session_id":"no-such-session","hook_event_name":"PreToolUse","agent_id":"a1"})";
    const char* commands[] = {"hook-prompt", "hook-check", "hook-idle", "hook-subagent-start", "hook-subagent-stop",
                              "plugin-session-start", "cleanup-session"};
    HookHome home;
    home.setup_in_session("alpha");
    // The waiting message and the settings file give a hook that wrongly went ahead something to
    // deliver or change, so that silence and unchanged files mean something.
    home.send("alpha", "bob", "waiting", true);
    std::filesystem::create_directories(home.scratch.path() / "config");
    CHECK(platform::write_file(home.scratch.path() / "config" / "settings.json", "{\"env\":{}}\n").has_value());
    // The file does not exist yet, but lies below the scratch directory, so a hook that created it
    // would show up in the comparison.
    auto env_file = home.scratch.path() / "env.sh";
    // One picture serves all the runs below, so the whole setup has to be done before it is taken.
    auto before = files_below(home.scratch.path());
    for (const char* command : commands) {
        std::vector<std::string> inputs(std::begin(malformed), std::end(malformed));
        // A session start for a session without perches still introduces vorn; everything else stays silent.
        if (std::string(command) != "plugin-session-start") inputs.push_back(unknown);
        for (const auto& input : inputs) {
            auto ran = home.hook(command, input, {{"CLAUDE_ENV_FILE", env_file.string()}});
            CHECK(ran.status == 0 && ran.out.empty() && ran.err.empty(), command, " ", check::show(input), ": ",
                  ran.status, " ", check::show(ran.out), " ", check::show(ran.err));
            CHECK(files_below(home.scratch.path()) == before, command, " ", check::show(input), " changed a file");
        }
    }

    // No home yet: no hook creates one, whatever the payload.
    HookHome empty;
    // Lies inside the scratch directory but is not created, so its later existence can only come
    // from a hook.
    auto absent = empty.scratch.path() / "never";
    for (const char* command : commands) {
        for (const auto& event : {"UserPromptSubmit", "PreToolUse", "Stop", "SessionStart", "SessionEnd"}) {
            // The extra fields let the subagent and idle hooks get past their own checks on the
            // payload, and "cli" keeps the Stop event from ending early merely because the host is
            // not interactive. Output is not checked here, since a session start may introduce
            // vorn.
            auto child = empty.spawn_hook(command, payload(event, R"(,"agent_id":"a1","notification_type":"idle_prompt")"),
                                          {{"KIV_HOME", absent.string()}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}});
            CHECK(child.wait_for(20s) == std::optional<int>(0), command, " ", event, ": ", child.err());
            CHECK(!std::filesystem::exists(absent), command, " ", event, " created the home");
        }
    }
}

// Takes the waiter through its life: refused for hosts that are not interactive, listening and
// keeping rivals away, ended by mail with status 2, and ended by a stop request with status 0.
VORN_CASE(hooks_e2e, the_stop_waiter_listens_only_for_an_interactive_host) {
    HookHome home;
    home.setup_in_session("alpha");
    // The waiter's registry row names it (the record keeps the pid of whoever set the perch up).
    auto listening = [&](const platform::Child& child) {
        // Two layers are checked before the pid: the outer value is missing when the lookup fails,
        // the inner one when no one is registered.
        auto row = common::listener::lookup_registration("alpha", home.vornery());
        return row && *row && (*row)->pid == child.pid();
    };
    // Waits up to about five seconds, 500 sleeps of 10 ms, for a child that needs time to
    // register. It returns the last answer instead of failing, so the caller can report the
    // child's error output.
    auto registered = [&](const platform::Child& child) {
        for (int i = 0; i < 500 && !listening(child); ++i) std::this_thread::sleep_for(10ms);
        return listening(child);
    };
    const auto stop = payload("Stop", R"(,"stop_hook_active":false)");

    // Print mode (sdk-cli) and an unknown host end at once.
    const std::optional<std::string> not_interactive[] = {"sdk-cli", std::nullopt, "sdk-ts"};
    for (const auto& entrypoint : not_interactive) {
        auto started = std::chrono::steady_clock::now();
        auto ran = home.hook("hook-check", stop, {{"CLAUDE_CODE_ENTRYPOINT", entrypoint}});
        auto took = std::chrono::steady_clock::now() - started;
        CHECK(ran.status == 0 && ran.out.empty() && ran.err.empty(), entrypoint.value_or("(absent)"), ": ", ran.err);
        // Two seconds stand for "at once": a hook that had begun to listen would still be running,
        // as no mail is sent here.
        CHECK(took < 2s, entrypoint.value_or("(absent)"), " waited");
        CHECK(!platform::exists(home.vornery() / "alpha" / ".host-waits"));
    }

    // Started without waiting for its end, because this hook is meant to keep running until mail
    // comes.
    auto waiter = home.spawn_hook("hook-check", stop, {{"CLAUDE_CODE_ENTRYPOINT", "cli"}});
    CHECK(registered(waiter), "the waiter never listened: ", waiter.err());
    // Checked right after registration and without polling, so the file has to be in place by the
    // time the registry names the waiter.
    CHECK(platform::exists(home.vornery() / "alpha" / ".host-waits"));

    // A second stop while the first waiter listens has to end quietly and leave the perch to it.
    auto second = home.hook("hook-check", stop, {{"CLAUDE_CODE_ENTRYPOINT", "cli"}});
    CHECK(second.status == 0 && second.out.empty() && second.err.empty(), second.err);
    auto poll = home.run({"poll", "alpha"});
    CHECK_EQ(poll.status, 1, poll.err);
    CHECK_EQ(poll.err, "vorn: error: alpha is waited on by its Claude Code session, which delivers its mail\n");
    // No value after 300 ms means the first waiter is still running, so neither the second stop
    // nor the refused poll disturbed it.
    CHECK(!waiter.wait_for(300ms).has_value(), "the waiter ended early: ", waiter.err());

    // An ordinary message, not a deferred one, which the other cases use for mail that waits for a
    // prompt or tool call.
    home.send("alpha", "bob", "wake up", false);
    // Here mail is reported by status 2 with the bare message on standard error, not by JSON on
    // standard output as at a prompt. The spool and the waiting mark have to be clear once the
    // process has ended.
    CHECK(waiter.wait_for(5s) == std::optional<int>(2), waiter.err());
    CHECK_EQ(waiter.err(), "--- [INCOMING] message from bob ---\nwake up\n");
    CHECK_EQ(waiter.out(), "");
    CHECK_EQ(home.waiting("alpha"), 0);
    CHECK(!platform::exists(home.vornery() / "alpha" / ".host-waits"));

    // A stop request releases the perch; the host must not take that for mail.
    auto again = home.spawn_hook("hook-check", stop, {{"CLAUDE_CODE_ENTRYPOINT", "cli"}});
    CHECK(registered(again), again.err());
    // Status 2 would tell the host that mail had come, so a terminated waiter has to end with 0
    // and print nothing.
    again.send_terminate();
    CHECK(again.wait_for(5s) == std::optional<int>(0), again.err());
    CHECK_EQ(again.err(), "");
    auto row = common::listener::lookup_address("alpha", home.vornery());
    // The lookup itself must succeed and find no entry; a lookup that failed would not show that
    // the row is gone.
    CHECK(row && !*row, "the registry row must be gone");
    CHECK(!platform::exists(home.vornery() / "alpha" / ".host-waits"));
}

VORN_CASE(hooks_e2e, an_idle_prompt_asks_a_ready_psyche_for_more) {
    // `note` names the row in failure messages, `ready` says whether the psyche perch gets its
    // ready file, and `written` whether .more-done is expected afterwards.
    struct Row {
        const char* note;
        common::types::PerchState state;
        bool ready;
        const char* notification;
        bool written;
    };
    using common::types::PerchState;
    // The first row meets all three conditions and the others each break exactly one, so a failure
    // points at the check that is missing.
    const Row rows[] = {
        {"live, ready, idle", PerchState::Live, true, "idle_prompt", true},
        {"another notification", PerchState::Live, true, "permission_prompt", false},
        {"not a live perch", PerchState::Listener, true, "idle_prompt", false},
        {"psyche not ready", PerchState::Live, false, "idle_prompt", false},
    };
    for (const auto& row : rows) {
        HookHome home;
        for (const char* id : {"alpha", "alpha-psyche"}) std::filesystem::create_directories(home.vornery() / id);
        // The record is written directly because the rows need a chosen state. Its session is the
        // one in the payload, which is how the hook finds the perch.
        common::types::InfoJson record{"alpha", "2025-01-01T00:00:00", "live", common::types::PidValue::number(1),
                                       kSession, row.state, {}, {}, {}};
        CHECK(common::types::write_info(home.vornery() / "alpha" / "info.json", record).has_value());
        if (row.ready) CHECK(platform::write_file(home.vornery() / "alpha-psyche" / "ready", "").has_value());
        auto ran = home.hook("hook-idle", payload("Notification", std::string(R"(,"message":"waiting","notification_type":")") +
                                                                      row.notification + "\""));
        CHECK(ran.status == 0 && ran.out.empty() && ran.err.empty(), row.note, ": ", ran.err);
        // The hook is silent either way, so this file is the only sign of whether it asked for
        // more.
        CHECK_EQ(platform::exists(home.vornery() / "alpha-psyche" / ".more-done"), row.written, row.note);
    }
}

// Follows two subagents of one parent: a worker each, mail that stays apart while they run, and
// the return of the first one's mail to alpha when it stops.
VORN_CASE(hooks_e2e, a_subagent_gets_a_worker_perch_whose_mail_returns_to_the_parent) {
    HookHome home;
    home.setup_in_session("alpha");
    auto start = [&](const char* agent) {
        auto ran = home.hook("hook-subagent-start",
                             payload("SubagentStart", std::string(R"(,"agent_id":")") + agent + R"(","agent_type":"Explore")"));
        CHECK(ran.status == 0 && ran.out.empty() && ran.err.empty(), ran.err);
    };
    start("agent-1");
    start("agent-1");  // the same agent again: no second perch
    start("agent-2");
    // agent-2 holds alpha-w2 and there is no alpha-w3, so the repeated start of agent-1 neither
    // made a perch nor used up a number.
    auto w1 = common::types::read_info(home.vornery() / "alpha-w1" / "info.json");
    CHECK(w1.has_value(), "alpha-w1 was not set up");
    CHECK(w1->state == common::types::PerchState::Working && w1->session_id == kSession);
    CHECK(w1->parent_id == std::optional<std::string>("alpha") && w1->agent_id == std::optional<std::string>("agent-1"));
    auto w2 = common::types::read_info(home.vornery() / "alpha-w2" / "info.json");
    CHECK(w2 && w2->agent_id == std::optional<std::string>("agent-2"));
    CHECK(!platform::exists(home.vornery() / "alpha-w3"));

    // One deferred and one ordinary message, so the move can be checked for keeping the
    // difference.
    home.send("alpha-w1", "bob", "for the worker", true);
    home.send("alpha-w1", "carol", "also for the worker", false);
    // A tool call inside the subagent carries its agent_id: it sees its own mail only, the parent nothing.
    home.send("alpha", "dave", "for the parent", true);
    // Both alpha and alpha-w1 have mail at this point. Empty output shows that agent-2 is given
    // neither its parent's messages nor those of the other worker.
    auto inside = home.hook("hook-check", payload("PreToolUse", R"(,"agent_id":"agent-2","tool_name":"Read")"));
    CHECK_EQ(inside.out, "", "agent-2 has no mail");

    auto stopped = home.hook("hook-subagent-stop", payload("SubagentStop", R"(,"agent_id":"agent-1","stop_hook_active":false)"));
    CHECK(stopped.status == 0 && stopped.out.empty() && stopped.err.empty(), stopped.err);
    CHECK(!platform::exists(home.vornery() / "alpha-w1"), "the worker perch is removed");
    CHECK(platform::exists(home.vornery() / "alpha-w2"), "the other worker stays");
    auto moved = common::spool::peek_all("alpha", home.vornery());
    CHECK(moved.has_value());
    std::vector<std::string> seen;
    for (const auto& row : *moved) seen.push_back(row.from_id + ": " + row.body);
    // The moved rows are added behind what alpha already had, so dave comes first although he sent
    // last. The worker's messages keep their order and their senders.
    CHECK(seen == (std::vector<std::string>{"dave: for the parent", "bob: for the worker", "carol: also for the worker"}),
          check::show(seen.size()));
    auto non_deferred = common::spool::pending_count_non_deferred("alpha", home.vornery());
    CHECK(non_deferred == 1, "carol's message stays an ordinary one");
    CHECK(home.marker("alpha"));
    // The parent's next prompt shows the moved messages under the names of bob and carol, so
    // answers go to them and not to the retired worker.
    auto text = context_of(home.hook("hook-prompt", payload("UserPromptSubmit")), "UserPromptSubmit");
    CHECK(has(text, "message from bob ---\nfor the worker") && has(text, "message from carol ---\nalso for the worker"), text);
}

// Checks the results of one session start in turn: the export file, the settings, and a context
// made of introduction, perch list and mail. Further homes then cover session ids that cannot be
// exported, absent settings and broken settings.
VORN_CASE(hooks_e2e, session_start_exports_updates_settings_and_hands_over_mail) {
    HookHome home;
    home.setup_in_session("alpha");
    home.send("alpha", "bob", "good morning", true);
    auto config = home.scratch.path() / "config";
    std::filesystem::create_directories(config);
    // The model and OTHER have to survive, the stale VORN has to be replaced, and LIVE, which is
    // absent, has to be added.
    CHECK(platform::write_file(config / "settings.json", R"({"model":"m","env":{"OTHER":"x","VORN":"old"}})").has_value());
    auto env_file = home.scratch.path() / "env.sh";
    auto ran = home.hook("plugin-session-start", payload("SessionStart", R"(,"source":"startup")"),
                         {{"CLAUDE_ENV_FILE", env_file.string()}});
    CHECK(ran.status == 0 && ran.err.empty(), ran.err);
    // The binary is named relative to the test executable's directory where the build gives no absolute path.
    std::filesystem::path binary(VORN_BINARY);
    if (!binary.is_absolute()) binary = platform::current_executable()->parent_path() / binary;
    // The expected text uses the resolved path with forward slashes on each platform, so links or
    // a relative build path do not make the comparison fail.
    const std::string exe = std::filesystem::canonical(binary).generic_string();
    CHECK_EQ(*platform::read_file(env_file), "export VORN=\"" + exe + "\"\nexport LIVE=\"" + exe +
                                                  " live\"\nexport VORN_SESSION_ID=\"" + kSession + "\"\n");
    auto settings = common::json::parse_strict(*platform::read_file(config / "settings.json"));
    CHECK(settings.has_value());
    // Both sides are parsed and dumped again, so layout and spacing in the file make no
    // difference.
    CHECK_EQ(settings->dump(), common::json::Json::parse(R"({"model":"m","env":{"OTHER":"x","VORN":")" + exe +
                                                         R"(","LIVE":")" + exe + R"( live"}})").dump());
    auto text = context_of(ran, "SessionStart");
    // The list says one message is waiting although the same output hands it over: the count is
    // from before delivery, and the spool is empty afterwards.
    CHECK(text.starts_with(std::string("vorn messaging is on for this session (") + kSession +
                           ").\nPerches of this session:\n- alpha (listener, 1 waiting)\n"), text);
    CHECK(text.ends_with(std::string("\n\n") + kHeader + "\n\n--- [INCOMING] message from bob ---\ngood morning"), text);
    CHECK_EQ(home.waiting("alpha"), 0);

    // A value the export line cannot carry unquoted is left out; a missing or broken settings file is not touched.
    const std::pair<const char*, const char*> sessions[] = {{"quote\\\"d", "quote\"d"}, {"dollar$HOME", "dollar$HOME"}};
    // The first text of a pair is the id as written inside JSON, the second the id it decodes to,
    // used here to label a failure. A quote would end the export's quoted value and a dollar sign
    // would be expanded by the shell.
    for (const auto& [json_id, id] : sessions) {
        HookHome other;
        auto cfg = other.scratch.path() / "config";
        std::filesystem::create_directories(cfg);
        // This only puts another file into the configuration directory, so that the directory
        // exists while settings.json does not.
        CHECK(platform::write_file(cfg / "broken.json", "").has_value());
        auto file = other.scratch.path() / "env.sh";
        auto started = other.hook("plugin-session-start",
                                  std::string(R"({"session_id":")") + json_id + R"(","hook_event_name":"SessionStart"})",
                                  {{"CLAUDE_ENV_FILE", file.string()}});
        CHECK_EQ(started.status, 0);
        // Two lines instead of three: the session id is dropped, while the paths are still
        // exported.
        CHECK_EQ(*platform::read_file(file), "export VORN=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n", id);
        CHECK(!platform::exists(cfg / "settings.json"), "an absent settings file is not created");
        CHECK(has(context_of(started, "SessionStart"), "No perch belongs to this session yet."), started.out);
        CHECK(!platform::exists(other.vornery()), "no home is created");
    }
    HookHome broken;
    auto cfg = broken.scratch.path() / "config";
    std::filesystem::create_directories(cfg);
    // The comma before the last brace makes this invalid JSON. The hook has to leave the text as
    // it is, since rewriting what it cannot parse would lose the user's settings.
    CHECK(platform::write_file(cfg / "settings.json", "{\"env\":{\"A\":1},}").has_value());
    (void)broken.hook("plugin-session-start", payload("SessionStart"));
    CHECK_EQ(*platform::read_file(cfg / "settings.json"), "{\"env\":{\"A\":1},}");
}

// Ends one session in a home shared with another. The session's own perches are stopped but kept,
// its worker is removed after its mail has moved, and the other session's perches are left alone.
VORN_CASE(hooks_e2e, session_end_cleans_up_quickly_among_twenty_perches) {
    HookHome home;
    for (int i = 0; i < 20; ++i) {
        auto id = "p" + std::to_string(i);
        // p0 to p4 belong to the session that ends, p5 to p19 to another one.
        home.setup_in_session(id, i < 5 ? kSession : "another-session");
        CHECK(platform::write_file(home.vornery() / id / "ready", "").has_value());
    }
    home.setup_in_session("p0-w1");
    auto record = common::types::read_info(home.vornery() / "p0-w1" / "info.json");
    // The setup made p0-w1 an ordinary perch; the state and the parent written here are what turn
    // it into a worker of p0. Its name would not be enough.
    record->state = common::types::PerchState::Working;
    record->parent_id = "p0";
    CHECK(common::types::write_info(home.vornery() / "p0-w1" / "info.json", *record).has_value());
    home.send("p0-w1", "bob", "still for the parent", true);

    auto started = std::chrono::steady_clock::now();
    auto ran = home.hook("cleanup-session", payload("SessionEnd", R"(,"reason":"prompt_input_exit")"));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    CHECK_EQ(ran.status, 0, ran.err);
    // The limit covers the whole process, from its start through going over twenty perches and
    // moving the message.
    CHECK(took < 1500ms, "took ", took.count(), " ms");
    CHECK(ran.out.empty(), ran.out);
    for (int i = 0; i < 20; ++i) {
        auto id = "p" + std::to_string(i);
        // The ready file has to be gone for the first five and still there for the other fifteen.
        CHECK_EQ(platform::exists(home.vornery() / id / "ready"), i >= 5, id);
        CHECK(platform::exists(home.vornery() / id / "info.json"), id, " is soft-stopped, not removed");
    }
    CHECK(!platform::exists(home.vornery() / "p0-w1"), "the worker is removed");
    auto moved = common::spool::peek_all("p0", home.vornery());
    // p0 had no mail of its own, so exactly one row means the message was moved once and not
    // doubled.
    CHECK(moved && moved->size() == 1 && (*moved)[0].body == "still for the parent");
}

}  // namespace hooks_e2e::tests
