// The poll helpers that only the check build calls: the argument list of a poll that takes over a listener, and
// the environment's hand-over mark (vorn reads it once, into its Context).
#pragma once

#include <string>
#include <vector>

#include "vorn/poll.hpp"

namespace vorn::poll {

// "poll", id, "listen", then "--psyche" (wins) or "--live"; never "--setup" or the parent's other options.
std::vector<std::string> handoff_child_argv(const std::string& id, bool live, bool psyche);

// True when VORN_HANDOFF_CHILD is set to valid UTF-8 (any value, the empty text included).
bool is_handoff_child();

}  // namespace vorn::poll
