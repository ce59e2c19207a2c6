#include "vorn/poll.hpp"

#include "common/clock.hpp"

#include <algorithm>
#include <limits>

#include "platform/platform.hpp"

namespace vorn::poll {

namespace {

using Clock = std::chrono::steady_clock;

// start + span, saturating at the clock's ends: time points are plain signed counts, and overflowing one is
// undefined behaviour, not a far deadline.
Clock::time_point add_saturating(Clock::time_point start, Clock::duration span) {
    using Limits = std::numeric_limits<Clock::rep>;
    auto from = start.time_since_epoch().count();
    auto by = span.count();
    if (by > 0 && from > Limits::max() - by) return Clock::time_point::max();
    if (by < 0 && from < Limits::min() - by) return Clock::time_point::min();
    return start + span;
}

// Whole seconds as the clock's duration, saturating at its longest span.
Clock::duration seconds_saturating(std::int64_t secs) {
    constexpr auto kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (secs >= kMaxSecs) return Clock::duration::max();
    return std::chrono::seconds(secs);
}

}  // namespace

Clock::time_point compute_loop_deadline(Clock::time_point start, Clock::duration base_timeout,
                                        std::optional<std::int64_t> next_pulse_epoch) {
    auto base_deadline = add_saturating(start, base_timeout);
    if (!next_pulse_epoch) return base_deadline;
    // A clock before 1970 is taken as 1970, not a reason to end a waiting loop.
    auto now = common::clock::epoch_secs().value_or(0);
    // now is never negative, so a later epoch minus now cannot overflow; an earlier one waits 0.
    std::int64_t wait = *next_pulse_epoch > now ? *next_pulse_epoch - now : 0;
    auto pulse_deadline = add_saturating(start, seconds_saturating(wait));
    return std::min(base_deadline, pulse_deadline);
}

}  // namespace vorn::poll
