/*
 * Unwraps now() for callers that cannot continue without a time.
 */
#include "compat/clock_compat.hpp"

namespace common::clock {

std::int64_t now_secs() {
    auto secs = now();
    if (!secs) platform::stop(secs.error().message);
    return *secs;
}

}  // namespace common::clock
