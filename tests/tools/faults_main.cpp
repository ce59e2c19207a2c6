// vorn-faults: vorn as it ships, with the alarm firing's fault hook installed. VORN_FAULT_KILL_AT names the step
// after which the process dies as if killed with SIGKILL, so the crash tests can stop a firing exactly there.
#include <string_view>

#include "platform/platform.hpp"
#include "testing/kill_self.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn_main.hpp"

namespace {

void kill_at_named_step(std::string_view step) {
    auto at = platform::env_utf8("VORN_FAULT_KILL_AT");
    if (at && *at == step) platform::kill_self();
}

}  // namespace

int main(int argc, char** argv) {
    vorn::alarm_cache::set_fault_hook(kill_at_named_step);
    return vorn_main(argc, argv);
}
