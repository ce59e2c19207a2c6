// What every hook handler shares: the host's time budget, its payload, and the answer that carries context to
// the model. A hook never fails towards the host: it exits 0 whatever happens (the waiter's exit 2 is the host's
// protocol for waking the session), prints nothing it was not asked for, and says what went wrong on standard
// error only when KIV_TRACE is on.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/trace.hpp"
#include "ops/mail.hpp"
#include "vorn/hook_context.hpp"
#include "vorn/hook_payload.hpp"

namespace vorn::hooks {

using common::trace::hook_line;
using hook_payload::HookPayload;
using Clock = std::chrono::steady_clock;

// The host waits 10 s for a hook (2 s at session end). Whatever a hook waits for (its payload, a delivery lock held
// by a stalled reader, a busy database) it gives up by this budget, prints nothing and leaves the mail waiting.
inline constexpr std::chrono::milliseconds kHookBudget{2000};

// The payload, when it names a session; read until the deadline.
std::optional<HookPayload> payload_with_session(const ops::Deadline& deadline);

// How mail handed to this payload's host tells the model to answer.
const hook_context::Wording& wording_for(const HookPayload& payload);

// The events whose additionalContext the host hands to the model. Answering any other event, or naming another
// event than the one the hook ran for, makes the host throw the context away.
bool takes_context(const std::optional<std::string>& event);

// Hands the payload session's waiting mail to the model as additional context of the payload's own event (for
// Codex CLI's Stop, as the input that continues the turn). An event whose context the host would not pass on gets
// no answer, and its mail stays waiting.
void hand_mail_to_model(const common::context::Context& context, const HookPayload& payload,
                        const ops::Deadline& deadline);

// The context goes to the model; `notice`, when there is one, is the line the host shows the user.
bool emit_context(const std::string& event, const std::string& text, const std::string& notice);
// Codex CLI's Stop: the turn goes on with `text` as the model's next input.
bool emit_continuation(const std::string& text, const std::string& notice);

}  // namespace vorn::hooks
