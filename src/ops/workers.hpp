// Working perches: a subagent of a host session gets a perch of its own (<parent>-w<N>), and when it ends, or its
// session resumes or ends, the perch goes and the mail still waiting for it moves to its parent first. A worker
// whose mail cannot be moved stays.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/types.hpp"
#include "ops/mail.hpp"

namespace vorn::ops {

using common::context::Context;

struct NewWorker {
    std::string session_id;
    std::string agent_id;
    std::string agent_type;  // the worker's mode
};
// The worker's id; nothing when the session has no perch to be its parent, the agent already has its perch, or
// the perch cannot be made.
std::optional<std::string> add_worker(const Context& context, const NewWorker& worker);

// Retires the session's workers of this agent.
void retire_agent_workers(const Context& context, const std::string& session_id, const std::string& agent_id,
                          const Deadline& deadline);

struct PerchSummary {
    std::string id;
    common::types::PerchState state;
    std::optional<std::int64_t> waiting;  // empty: the spool cannot be read
};
// Retires the session's subagent workers left by an earlier run; gives the rest with their pending counts.
std::vector<PerchSummary> resume_session(const Context& context, const std::string& session_id,
                                         const Deadline& deadline);

// Moves the waiting mail of the session's working perches to their parents; gives those that still hold mail (no
// parent, or the move failed or ran out of time), which cleanup must then keep whole.
std::set<std::string> retire_session_workers(const Context& context, const std::string& session_id,
                                             const Deadline& deadline);

}  // namespace vorn::ops
