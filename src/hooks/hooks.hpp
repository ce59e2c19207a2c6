// The host's hooks. Each reads the host's JSON payload from stdin, acts for the payload's session, and exits 0
// whatever happens; the one exception is the waiter behind hook-check, which exits 2 with the messages on stderr
// when mail wakes the idle session. They are run by one wrapper (dispatch) that turns anything escaping them into
// a quiet exit 0, and they never create the vorn home: the context has a home only when one already existed.
#pragma once

#include <optional>

#include "common/context.hpp"
#include "vorn/hook_payload.hpp"

namespace vorn::hooks {

using common::context::Context;

// UserPromptSubmit: waiting mail as additional context.
int hook_prompt(const Context& context);
// PreToolUse and PostToolUse: the same; Stop and SessionStart: wait for mail (interactive sessions only).
int hook_check(const Context& context);
// Notification idle_prompt: the idle sentinel of the session's live perches.
int hook_idle(const Context& context);
// A working perch <parent>-w<N> for the subagent.
int hook_subagent_start(const Context& context);
// Removes it; its waiting mail moves to the parent.
int hook_subagent_stop(const Context& context);
// Exports for the Bash tool, settings env, resume, then the mail.
int plugin_session_start(const Context& context);
// Retire the session's old workers, list its perches.
int session_resume(const Context& context);
// SessionEnd, the session taken from its payload: workers' waiting mail moves to their parents, then the session
// is cleaned up. A session ended by /clear goes on under a new id, so its perches are kept for it instead.
int session_end(const Context& context, const hook_payload::HookPayload& payload);

// A host payload naming a session on stdin (empty when stdin is a terminal or holds no such payload).
std::optional<hook_payload::HookPayload> payload_from_stdin();

// Waits for mail for the payload's session and writes it to stderr for the host (exit 2); 0 otherwise.
int wait_for_the_session(const Context& context, const hook_payload::HookPayload& payload);

}  // namespace vorn::hooks
