// Stopping a perch's listener. The recorded pid is signalled only when that process provably is the perch's: it
// started before the record was last written (a pid left behind by a process that died may since name an
// unrelated program), it is the pid the registry row names, and it holds the listening socket the row points at
// (a foreign port that happens to accept proves nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"

namespace vorn::ops {

using common::context::Context;

struct StopResult {
    enum class Outcome { Stopped, NotRunning, Failed } outcome;
    std::string how;  // " (signalled pid 42)", " (no running process recorded)", …
    std::optional<std::uint32_t> pid = std::nullopt;  // the process signalled
};

// Ends the perch's listener when it is provably the perch's.
StopResult end_listener(const Context& context, const std::string& id);
// end_listener, and the perch is no longer ready.
StopResult stop_perch(const Context& context, const std::string& id);

struct PerchStopped {
    std::string id;
    StopResult result;
};
// stop_perch for every perch with a record, in natural order.
std::vector<PerchStopped> stop_all(const Context& context);

// The host's waiters of a session are ended, and let go of their perches (record included) or are given up on
// after a short wait, so that nothing of theirs rewrites a record after the perches change hands.
void end_session_waiters(const Context& context, const std::string& session_id);

}  // namespace vorn::ops
