#include "compat/hook_idle_compat.hpp"

#include "compat/vornery_compat.hpp"

namespace vorn::hook_idle {

void write_more_done_sentinel(const std::string& id) {
    // The guard comes before the home: with it set, nothing is resolved or created.
    if (common::context::from_environment_without_home().echo_commune) return;
    write_more_done_sentinel(common::vornery::context_or_stop(), id);
}

}  // namespace vorn::hook_idle
