// The idle hook's sentinel for a caller without a Context (the check build): vorn's hook passes its own.
#pragma once

#include <string>

#include "vorn/hook_idle.hpp"

namespace vorn::hook_idle {

// write_more_done_sentinel below the environment's home. With VORN_ECHO_COMMUNE set (non-empty) nothing is
// resolved or created; otherwise the home is made when missing, and one that cannot be had stops (HomeStop).
void write_more_done_sentinel(const std::string& id);

}  // namespace vorn::hook_idle
