#include "vorn/hook_payload.hpp"

#include "common/json.hpp"
#include "common/trace.hpp"
#include "platform/platform.hpp"

namespace vorn::hook_payload {
namespace {

using common::json::Json;

std::optional<std::string> text_field(const Json& doc, std::string_view key) {
    const Json* value = common::json::member(doc, key);
    return value != nullptr ? common::json::as_string(*value) : std::nullopt;
}

}  // namespace

std::optional<HookPayload> parse(std::string_view text) {
    auto doc = common::json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    HookPayload p;
    p.session_id = text_field(*doc, "session_id");
    p.transcript_path = text_field(*doc, "transcript_path");
    p.cwd = text_field(*doc, "cwd");
    p.hook_event_name = text_field(*doc, "hook_event_name");
    p.source = text_field(*doc, "source");
    p.prompt = text_field(*doc, "prompt");
    p.tool_name = text_field(*doc, "tool_name");
    p.notification_type = text_field(*doc, "notification_type");
    if (const Json* active = common::json::member(*doc, "stop_hook_active"); active != nullptr && active->is_boolean()) {
        p.stop_hook_active = active->get<bool>();
    }
    p.agent_id = text_field(*doc, "agent_id");
    p.agent_type = text_field(*doc, "agent_type");
    p.reason = text_field(*doc, "reason");
    return p;
}

std::optional<HookPayload> read_from_stdin() {
    auto input = platform::read_stdin_bounded(kMaxPayloadBytes, kReadLimit);
    if (!input) {
        if (common::trace::enabled()) platform::err_line("vorn hook: no payload: " + input.error().message);
        return std::nullopt;
    }
    auto payload = parse(*input);
    if (!payload && common::trace::enabled()) platform::err_line("vorn hook: the payload is not one JSON object");
    return payload;
}

}  // namespace vorn::hook_payload
