// The hook commands run by Codex CLI: the same commands as for Claude Code, told apart by Codex's payloads. Codex
// runs every hook in the foreground and its shell may not reach vorn, so a Codex session is never waited on (mail
// waiting at the end of a turn continues it instead), is pointed at the MCP server's tools, and leaves Claude Code's
// files alone.
#include "hook_home.hpp"

namespace codex_hooks::tests {

using namespace hook_home;

namespace {

constexpr const char* kCodexHeader = "vorn: mail for alpha (answer with the vorn MCP server's send tool, from alpha)";

// A payload shaped as Codex CLI 0.169.0 sends it.
std::string codex_payload(const std::string& event, const std::string& extra = {}) {
    const bool in_turn = event != "SessionStart" && event != "SessionEnd";
    // SessionEnd carries nothing beyond the four fields every event has and its reason.
    const bool end = event == "SessionEnd";
    return std::string(R"({"session_id":")") + kSession +
           R"(","transcript_path":"/tmp/codex/sessions/2026/12/18/rollout-2026-12-18T01-07-01-x.jsonl","cwd":"/tmp",)" +
           (in_turn ? R"("turn_id":"01a286b0-29e7-7ca3-9100-258a3d05c5c7",)" : "") + R"("hook_event_name":")" +
           event + "\"" + (end ? "" : R"(,"model":"m","permission_mode":"default")") + extra + "}";
}

}  // namespace

VORN_CASE(codex_hooks, a_codex_session_gets_its_mail_pointed_at_the_mcp_tools_and_is_never_waited_on) {
    HookHome home;
    home.setup_in_session("alpha");
    home.send("alpha", "bob", "good morning", true);
    auto config = home.scratch.path() / "config";
    std::filesystem::create_directories(config);
    const std::string settings = R"({"env":{"VORN":"old"}})";
    CHECK(platform::write_file(config / "settings.json", settings).has_value());
    auto env_file = home.scratch.path() / "env.sh";
    // Codex started from a Claude Code terminal inherits its variables; the payload still decides.
    const Env claude_env{{"CLAUDE_ENV_FILE", env_file.string()}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}};

    auto started =
        home.hook("plugin-session-start", codex_payload("SessionStart", R"(,"source":"startup")"), claude_env);
    CHECK(started.status == 0 && started.err.empty(), started.err);
    auto text = context_of(started, "SessionStart");
    CHECK(text.starts_with(std::string("vorn messaging is on for this session (") + kSession +
                           ").\nPerches of this session:\n- alpha (listener, 1 waiting)\nSend with the vorn MCP "
                           "server's send tool;"),
          text);
    CHECK(text.ends_with(std::string("\n\n") + kCodexHeader + "\n\n--- [INCOMING] message from bob ---\ngood morning"),
          text);
    CHECK_EQ(home.waiting("alpha"), 0);
    CHECK_EQ(*platform::read_file(config / "settings.json"), settings);
    CHECK(!platform::exists(env_file), "Claude Code's env file was written for a Codex session");

    // After a tool and at a prompt, as for Claude Code, with Codex's wording.
    const std::pair<const char*, const char*> events[] = {{"hook-check", "PostToolUse"},
                                                          {"hook-prompt", "UserPromptSubmit"}};
    for (const auto& [command, event] : events) {
        home.send("alpha", "bob", std::string("during ") + event, true);
        auto ran = home.hook(command, codex_payload(event), claude_env);
        CHECK_EQ(context_of(ran, event),
                 std::string(kCodexHeader) + "\n\n--- [INCOMING] message from bob ---\nduring " + event, command);
        CHECK_EQ(home.waiting("alpha"), 0, command);
    }

    // Through the waiter's command nothing waits: SessionStart leaves the mail to plugin-session-start, Stop goes on
    // with the mail already waiting and ends at once without.
    home.send("alpha", "bob", "after the turn", true);
    // A waiter would listen here (CLAUDE_CODE_ENTRYPOINT=cli) and not end by itself.
    auto quick = [&](const char* event) {
        auto ran = home.hook("hook-check", codex_payload(event, R"(,"stop_hook_active":false)"), claude_env);
        CHECK(ran.status == 0 && ran.err.empty(), event, ": ", ran.err);
        CHECK(!platform::exists(home.vornery() / "alpha" / ".host-waits"), event);
        return ran;
    };
    CHECK_EQ(quick("SessionStart").out, "");
    CHECK_EQ(home.waiting("alpha"), 1);
    auto stop = quick("Stop");
    auto answer = common::json::parse_strict(stop.out);
    CHECK(answer && answer->is_object() && answer->value("decision", "") == "block", stop.out);
    CHECK_EQ(answer->value("reason", ""),
             std::string(kCodexHeader) + "\n\n--- [INCOMING] message from bob ---\nafter the turn");
    CHECK_EQ(answer->value("systemMessage", ""), "vorn: 1 message for alpha from bob");
    CHECK_EQ(home.waiting("alpha"), 0);
    CHECK_EQ(quick("Stop").out, "");

    // Codex's SessionEnd carries the session id and a reason only; the session's perches are cleaned up as for
    // Claude Code.
    CHECK(platform::write_file(home.vornery() / "alpha" / "ready", "").has_value());
    auto ended = home.hook("cleanup-session", codex_payload("SessionEnd", R"(,"reason":"other")"));
    CHECK(ended.status == 0 && ended.out.empty(), ended.out, ended.err);
    CHECK(!platform::exists(home.vornery() / "alpha" / "ready"), "the perch was not cleaned up: ", ended.err);
    CHECK(platform::exists(home.vornery() / "alpha" / "info.json"), "soft-stopped, not removed");
}

VORN_CASE(codex_hooks, a_codex_session_without_a_perch_is_told_to_claim_one_through_the_mcp_server) {
    const std::string claim = std::string("Claim one with the vorn MCP server's claim tool (perch NAME, session_id ") +
                              kSession + "), or where the shell may write: VORN_SESSION_ID=" + kSession;
    struct Row {
        const char* what;
        std::string payload;
        bool cleared;
    };
    const std::string ephemeral = std::string(R"({"session_id":")") + kSession +
                                  R"(","transcript_path":null,"cwd":"/tmp","hook_event_name":"SessionStart",)"
                                  R"("model":"m","permission_mode":"default","source":"startup"})";
    const Row rows[] = {
        {"a session with a transcript", codex_payload("SessionStart", R"(,"source":"startup")"), false},
        {"an ephemeral session (no transcript)", ephemeral, false},
        // Codex names no host process, so the cleared session cannot be told.
        {"a session begun with /clear", codex_payload("SessionStart", R"(,"source":"clear")"), true},
    };
    for (const auto& row : rows) {
        HookHome home;
        home.setup_in_session("beta", "another-session");  // a home, with no perch of this session
        auto ran = home.hook("plugin-session-start", row.payload);
        auto text = context_of(ran, "SessionStart");
        CHECK(text.find(claim) != std::string::npos, row.what, ": ", text);
        CHECK(text.find("echo \"<text>\"") == std::string::npos, row.what, ": ", text);
        CHECK_EQ(text.find("claim refuses them. Take one over where the shell may write: ") != std::string::npos,
                 row.cleared, row.what, ": ", text);
    }
}

}  // namespace codex_hooks::tests
