/*
 * Both helpers work without a home: one only assembles text, the other takes the mark from an
 * environment read that skips it.
 */
#include "compat/poll_compat.hpp"

#include "common/context.hpp"

namespace vorn::poll {

std::vector<std::string> handoff_child_argv(const std::string& id, bool live, bool psyche) {
    std::vector<std::string> argv{"poll", id, "listen"};
    if (psyche) {
        argv.emplace_back("--psyche");
    } else if (live) {
        argv.emplace_back("--live");
    }
    return argv;
}

bool is_handoff_child() { return common::context::from_environment_without_home().handoff_child; }

}  // namespace vorn::poll
