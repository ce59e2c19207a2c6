/*
 * Turns the host's payload on standard input into something the handlers can use, and their result
 * into one JSON line on standard output. A payload that passes `payload_with_session` has a
 * non-empty session id, which is why callers dereference it untested. Both emit functions only
 * shape their answer and leave the notice and the writing to `write_answer`.
 */
#include "hooks/support.hpp"

#include <string_view>

#include "common/json.hpp"
#include "platform/platform.hpp"

namespace vorn::hooks {

std::optional<HookPayload> payload_with_session(const ops::Deadline& deadline) {
    auto payload = hook_payload::read_from_stdin(deadline.at);
    if (!payload) return std::nullopt;
    if (!payload->session_id || payload->session_id->empty()) {
        hook_line("the payload names no session");
        return std::nullopt;
    }
    return payload;
}

const hook_context::Wording& wording_for(const HookPayload& payload) {
    return hook_payload::host_of(payload) == hook_payload::Host::Codex ? hook_context::codex_hook_wording()
                                                                       : hook_context::hook_wording();
}

bool takes_context(const std::optional<std::string>& event) {
    static constexpr std::string_view kEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                   "SubagentStart"};
    // A missing event gives false. Stop is not listed, so a continued turn has to go through
    // `emit_continuation`.
    return event && std::find(std::begin(kEvents), std::end(kEvents), *event) != std::end(kEvents);
}

namespace {

// One JSON line on standard output, with the user's notice beside the answer when there is one.
bool write_answer(common::json::Json out, const std::string& notice) {
    if (!notice.empty()) out["systemMessage"] = notice;
    auto rendered = common::json::dump(out);
    // False when either the rendering or the write fails, so the caller learns that the answer did
    // not go out.
    return rendered && platform::write_stdout(*rendered + "\n").has_value();
}

}  // namespace

bool emit_context(const std::string& event, const std::string& text, const std::string& notice) {
    return write_answer({{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", text}}}}, notice);
}

bool emit_continuation(const std::string& text, const std::string& notice) {
    return write_answer({{"decision", "block"}, {"reason", text}}, notice);
}

}  // namespace vorn::hooks
