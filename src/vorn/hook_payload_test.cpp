// The reader for oversized payloads keeps what the whole reader would give at the top level and refuses what it
// would refuse there; only nested duplicate keys, which it never keeps, pass it.
#include "check/harness.hpp"
#include "vorn/hook_payload.hpp"

namespace vorn::hook_payload::tests {

VORN_CASE(vorn::hook_payload, the_top_level_reader_keeps_the_fields_and_refuses_what_is_no_payload) {
    auto read = parse_top_level(R"({"tool_response":{"stdout":"a\"b","nested":{"session_id":"inner"}},)"
                                R"("session_id":"s1","hook_event_name":"PostToolUse","agent_id":"a1",)"
                                R"("stop_hook_active":true,"tool_use_id":7,"extra":[1,{"x":null}]})");
    CHECK(read.has_value());
    CHECK(read->session_id == std::optional<std::string>("s1"));
    CHECK(read->hook_event_name == std::optional<std::string>("PostToolUse"));
    CHECK(read->agent_id == std::optional<std::string>("a1"));
    CHECK(read->stop_hook_active == std::optional<bool>(true));
    CHECK(!read->tool_name.has_value());

    const char* refused[] = {
        "", "5", R"("text")", "[]", R"([{"session_id":"s"}])", R"({"session_id":"s")", R"({"session_id":"s"} x)",
        R"({"session_id":"s","session_id":"t"})", "\xEF\xBB\xBF{\"session_id\":\"s\"}", "{\"session_id\":\"\xFF\"}",
    };
    for (const char* text : refused) CHECK(!parse_top_level(text).has_value(), check::show(std::string(text)));

    // A nested duplicate is dropped with its value; the whole reader refuses it.
    const char* nested = R"({"session_id":"s","tool_input":{"a":1,"a":2}})";
    CHECK(parse_top_level(nested).has_value() && !parse(nested).has_value());
}

// Payloads as the two hosts sent them (trimmed): Codex CLI 0.169.0 names the turn of events inside one and keeps
// "rollout-" transcripts; Claude Code 2.1.347 names a prompt_id and a transcript named by the session.
VORN_CASE(vorn::hook_payload, the_host_is_told_apart_by_what_its_payload_carries) {
    const std::pair<const char*, Host> rows[] = {
        {R"({"session_id":"s","transcript_path":"/h/.claude/projects/-p/0b6f.jsonl","hook_event_name":"SessionStart",)"
         R"("source":"startup"})", Host::ClaudeCode},
        {R"({"session_id":"s","prompt_id":"p","permission_mode":"default","model":"m","hook_event_name":"Stop",)"
         R"("transcript_path":"/h/.claude/projects/-p/0b6f.jsonl","stop_hook_active":false})", Host::ClaudeCode},
        {R"({"session_id":"s","hook_event_name":"SessionEnd","reason":"other"})", Host::ClaudeCode},
        {R"({"session_id":"s","transcript_path":"/h/.codex/sessions/2026/12/18/rollout-2026-12-18T01-07-01-01a2.jsonl",)"
         R"("hook_event_name":"SessionStart","model":"m","permission_mode":"bypassPermissions","source":"startup"})",
         Host::Codex},
        {R"({"session_id":"s","transcript_path":"C:\\Users\\u\\.codex\\sessions\\rollout-1.jsonl",)"
         R"("hook_event_name":"SessionEnd","reason":"other"})", Host::Codex},
        {R"({"session_id":"s","turn_id":"t","transcript_path":null,"hook_event_name":"Stop","stop_hook_active":false})",
         Host::Codex},
        // `codex exec --ephemeral` keeps no transcript.
        {R"({"session_id":"s","transcript_path":null,"cwd":"/p","hook_event_name":"SessionStart","model":"m",)"
         R"("permission_mode":"default","source":"startup"})", Host::Codex},
        {R"({"session_id":"s","transcript_path":7,"hook_event_name":"SessionStart"})", Host::ClaudeCode},
        // A directory named like a Codex transcript does not make one.
        {R"({"session_id":"s","transcript_path":"/h/rollout-x/0b6f.jsonl","hook_event_name":"SessionStart"})",
         Host::ClaudeCode},
    };
    for (const auto& [text, host] : rows) {
        auto payload = parse(text);
        CHECK(payload.has_value(), text);
        CHECK(host_of(*payload) == host, text);
        auto top = parse_top_level(text);
        CHECK(top.has_value() && host_of(*top) == host, text);
    }
}

}  // namespace vorn::hook_payload::tests
