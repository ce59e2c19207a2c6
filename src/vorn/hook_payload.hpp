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
};

// Empty unless the text is exactly one JSON object (strict reading: no duplicate keys, no byte-order mark).
std::optional<HookPayload> parse(std::string_view text);

// A hook's input is small; anything bigger, or a writer that never closes its end, is not a payload.
inline constexpr std::size_t kMaxPayloadBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kReadLimit{2000};

// Reads standard input within those bounds and parses it; empty on any failure (traced under KIV_TRACE only).
std::optional<HookPayload> read_from_stdin();

}  // namespace vorn::hook_payload
