#include "vorn/poll.hpp"

#include <algorithm>

#include "common/handoff.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"

namespace vorn::poll {

std::chrono::steady_clock::time_point compute_loop_deadline(std::chrono::steady_clock::time_point start,
                                                            std::chrono::steady_clock::duration base_timeout,
                                                            std::optional<std::int64_t> next_pulse_epoch) {
    auto base_deadline = start + base_timeout;
    if (!next_pulse_epoch) return base_deadline;
    auto wait = std::max<std::int64_t>(0, *next_pulse_epoch - new_alarm::now_secs());
    // Cap the wait so that adding it to the start instant cannot overflow the clock's range.
    constexpr std::int64_t kMaxWaitSecs = std::int64_t{1} << 40;
    auto pulse_deadline = start + std::chrono::seconds(std::min(wait, kMaxWaitSecs));
    return std::min(base_deadline, pulse_deadline);
}

std::vector<std::string> handoff_child_argv(const std::string& id, bool live, bool psyche) {
    std::vector<std::string> argv{"poll", id, "listen"};
    if (psyche) {
        argv.emplace_back("--psyche");
    } else if (live) {
        argv.emplace_back("--live");
    }
    return argv;
}

bool is_handoff_child() { return platform::env_utf8(std::string(common::handoff::kHandoffChildEnv)).has_value(); }

}  // namespace vorn::poll
