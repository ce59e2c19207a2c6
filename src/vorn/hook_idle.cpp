/*
 * Marks a psyche companion as done through a chain of guards that return quietly; the echo_commune
 * test comes first, before any file is read.
 */
#include "common/perch_files.hpp"
#include "vorn/hook_idle.hpp"

#include "common/types.hpp"
#include "platform/platform.hpp"

namespace vorn::hook_idle {

void write_more_done_sentinel(const common::context::Context& context, const std::string& id) {
    if (context.echo_commune) return;
    const auto vornery = context.vornery();
    auto record = common::types::read_info(common::perch_files::PerchDir(vornery, id).record());
    if (!record || record->state != common::types::PerchState::Live || record->session_id.empty()) return;
    auto psyche = id + "-psyche";
    // For `alpha` this is `alpha-psyche`; without its ready file nothing is written.
    const common::perch_files::PerchDir companion(vornery, psyche);
    if (!platform::exists(companion.ready())) return;
    (void)companion.mark_more_done();
}

}  // namespace vorn::hook_idle
