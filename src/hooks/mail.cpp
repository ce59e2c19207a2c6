// The hooks that hand mail to the model (UserPromptSubmit, PreToolUse, PostToolUse, Codex CLI's Stop) and the idle
// notification.
#include "common/types.hpp"
#include "hooks/hooks.hpp"
#include "hooks/support.hpp"
#include "ops/mail.hpp"
#include "vorn/hook_idle.hpp"
#include "vorn/session.hpp"

namespace vorn::hooks {

void hand_mail_to_model(const Context& context, const HookPayload& payload, const ops::Deadline& deadline) {
    // Codex CLI takes no context at Stop, but continues the turn with the reason a Stop hook gives for blocking.
    const bool continue_turn =
        payload.hook_event_name == "Stop" && hook_payload::host_of(payload) == hook_payload::Host::Codex;
    if ((!continue_turn && !takes_context(payload.hook_event_name)) || !context.home) return;
    // The cheap test first: no marker, no record read and no database opened.
    auto targets = ops::mail_targets(session::perches_with_mail_of(*payload.session_id, context.vornery()), payload.agent_id);
    if (targets.empty()) return;
    const auto& event = *payload.hook_event_name;
    ops::hand_over(
        *context.home, targets, "", deadline,
        [&](const std::string& text, const std::string& notice) {
            return continue_turn ? emit_continuation(text, notice) : emit_context(event, text, notice);
        },
        wording_for(payload));
}

int hook_prompt(const Context& context) {
    ops::Deadline deadline(Clock::now() + kHookBudget);
    if (auto payload = payload_with_session(deadline)) hand_mail_to_model(context, *payload, deadline);
    return 0;
}

// PreToolUse and PostToolUse hand mail over like a prompt. The same command serves Claude Code's Stop and
// SessionStart: the host runs it in the background (async, asyncRewake) and it waits for mail, which wakes an idle
// session (exit 2, text on stderr). The session's mail at start is handed over by plugin-session-start.
int hook_check(const Context& context) {
    const auto until = Clock::now() + kHookBudget;
    std::optional<HookPayload> payload;
    {
        ops::Deadline reading(until);
        payload = payload_with_session(reading);
    }
    if (!payload) return 0;
    // The waiter is not bounded: the host runs it in the background and waits for no answer. Run for SessionStart
    // too, it wakes a session that has not had its first turn yet.
    if (payload->hook_event_name == "Stop" || payload->hook_event_name == "SessionStart") {
        if (hook_payload::host_of(*payload) == hook_payload::Host::Codex) {
            // Codex CLI runs every hook in the foreground: a waiter there would hold the session until mail came.
            // Mail already waiting at the end of a turn goes on in that turn.
            if (payload->hook_event_name == "Stop") {
                ops::Deadline deadline(until);
                hand_mail_to_model(context, *payload, deadline);
            }
            return 0;
        }
        return wait_for_the_session(context, *payload);
    }
    ops::Deadline deadline(until);
    hand_mail_to_model(context, *payload, deadline);
    return 0;
}

int hook_idle(const Context& context) {
    ops::Deadline deadline(Clock::now() + kHookBudget);
    auto payload = payload_with_session(deadline);
    if (!payload) return 0;
    if (payload->notification_type && *payload->notification_type != "idle_prompt") return 0;
    if (!context.home) return 0;
    for (const auto& p : session::perches_of(*payload->session_id, context.vornery())) {
        if (p.record.state == common::types::PerchState::Live) hook_idle::write_more_done_sentinel(context, p.id);
    }
    return 0;
}

}  // namespace vorn::hooks
