// SubagentStart and SubagentStop: a subagent gets a working perch of its own, and when it stops the perch goes and
// its waiting mail moves to the parent.
#include "hooks/hooks.hpp"
#include "hooks/support.hpp"
#include "ops/workers.hpp"

namespace vorn::hooks {

int hook_subagent_start(const Context& context) {
    ops::Deadline deadline(Clock::now() + kHookBudget);
    auto payload = payload_with_session(deadline);
    if (!payload || !payload->agent_id || payload->agent_id->empty() || !context.home) return 0;
    (void)ops::add_worker(context, {*payload->session_id, *payload->agent_id, payload->agent_type.value_or("subagent")});
    return 0;
}

int hook_subagent_stop(const Context& context) {
    ops::Deadline deadline(Clock::now() + kHookBudget);
    auto payload = payload_with_session(deadline);
    if (!payload || !payload->agent_id || !context.home) return 0;
    ops::retire_agent_workers(context, *payload->session_id, *payload->agent_id, deadline);
    return 0;
}

}  // namespace vorn::hooks
