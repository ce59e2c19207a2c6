#include "vorn/hook_idle.hpp"

#include "common/types.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"

namespace vorn::hook_idle {

void write_more_done_sentinel(const std::string& id) { write_more_done_sentinel(common::vornery::context_or_stop(), id); }

void write_more_done_sentinel(const common::context::Context& context, const std::string& id) {
    if (context.echo_commune) return;
    const auto vornery = context.vornery();
    auto record = common::types::read_info(vornery / id / "info.json");
    if (!record || record->state != common::types::PerchState::Live || record->session_id.empty()) return;
    auto psyche = id + "-psyche";
    if (!platform::exists(vornery / psyche / "ready")) return;
    // write_file truncates in place: the entry, and with it the creation time, stays that of the first write.
    (void)platform::write_file(vornery / psyche / ".more-done", "");
}

}  // namespace vorn::hook_idle
