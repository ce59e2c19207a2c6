// What the host hands a hook command on standard input: one JSON object. Every field is optional and unknown
// fields are normal, so a payload from a newer host still reads; a field of the wrong type counts as absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::hook_payload {

struct HookPayload {
    std::optional<std::string> session_id;
    std::optional<std::string> transcript_path;
    std::optional<std::string> cwd;
    std::optional<std::string> hook_event_name;
    std::optional<std::string> source;             // SessionStart: startup, resume, clear, compact
    std::optional<std::string> prompt;             // UserPromptSubmit
    std::optional<std::string> tool_name;          // PreToolUse
    std::optional<std::string> notification_type;  // Notification: idle_prompt, …
    std::optional<bool> stop_hook_active;          // Stop
    std::optional<std::string> agent_id;           // SubagentStart / SubagentStop and events inside a subagent
    std::optional<std::string> agent_type;
    std::optional<std::string> reason;             // SessionEnd
    std::optional<std::string> turn_id;            // Codex CLI: every event inside a turn
    bool transcript_path_null = false;             // Codex CLI: a session kept without a transcript
};

enum class Host { ClaudeCode, Codex };

// Which host ran the hook, from what its payload carries: Codex CLI names the turn of every event inside one
// (Claude Code names a prompt_id instead), and keeps its transcripts as "rollout-….jsonl", or gives null for an
// ephemeral session (Claude Code always names one, by the session id). Anything else is taken as Claude Code's.
Host host_of(const HookPayload& payload);

// Empty unless the text is exactly one JSON object (strict reading: no duplicate keys, no byte-order mark).
std::optional<HookPayload> parse(std::string_view text);

// A hook's input is small and read whole; a bigger one is a tool's result (a long build or test log in
// `tool_response`), of which only the top-level fields are kept. Beyond kMaxToolPayloadBytes, or from a writer that
// never closes its end, it is no payload.
inline constexpr std::size_t kMaxPayloadBytes = 1 << 20;
inline constexpr std::size_t kMaxToolPayloadBytes = 64 << 20;
inline constexpr std::chrono::milliseconds kReadLimit{2000};

// Like parse, keeping only the top-level members HookPayload has (anything else, nested or not, is checked and
// dropped), so a payload costs little more memory than its text. Duplicate top-level keys make it no payload.
std::optional<HookPayload> parse_top_level(std::string_view text);

// Reads standard input within those bounds (the time limit, or less when `deadline` comes first) and parses it;
// empty on any failure (traced under KIV_TRACE only).
std::optional<HookPayload> read_from_stdin(
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace vorn::hook_payload
