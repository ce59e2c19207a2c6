/*
 * Converts between the two clocks by way of an age: each function measures the distance from now
 * on one clock and subtracts it from now on the other, in whole seconds.
 */
#include "live/wrapper/lifecycle.hpp"

#include "common/clock.hpp"

namespace live::wrapper::lifecycle {

Instant epoch_to_instant(std::int64_t epoch) {
    auto now = std::chrono::steady_clock::now();
    auto now_epoch = common::clock::epoch_secs().value_or(0);
    std::int64_t age = 0;
    // The builtin reports an overflow instead of wrapping, as for an epoch near INT64_MIN; that
    // case also gives now.
    if (__builtin_sub_overflow(now_epoch, epoch, &age) || age <= 0) return now;
    // The monotonic clock starts near boot; it cannot go back further than its own epoch.
    auto since_origin = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (age > since_origin) return now;
    return now - std::chrono::seconds(age);
}

std::int64_t instant_to_epoch(Instant instant) {
    auto now = std::chrono::steady_clock::now();
    auto elapsed = instant < now ? std::chrono::duration_cast<std::chrono::seconds>(now - instant).count() : 0;
    return common::clock::epoch_secs().value_or(0) - elapsed;
}

}  // namespace live::wrapper::lifecycle
