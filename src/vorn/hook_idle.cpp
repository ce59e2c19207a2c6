#include "vorn/hook_idle.hpp"

#include "common/types.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"

namespace vorn::hook_idle {

void write_more_done_sentinel(const std::string& id) {
    if (auto guard = platform::env_utf8("VORN_ECHO_COMMUNE"); guard && !guard->empty()) return;
    auto record = common::types::read_info(common::vornery::info_file(id));
    if (!record || record->state != common::types::PerchState::Live || record->session_id.empty()) return;
    auto psyche = id + "-psyche";
    if (!platform::exists(common::vornery::ready_file(psyche))) return;
    // Truncated in place: the entry, and with it the creation time, stays that of the first write. A link there is
    // refused, not written through.
    (void)platform::write_file_nofollow(common::vornery::vornery_dir() / psyche / ".more-done", "");
}

}  // namespace vorn::hook_idle
