// Conversions between epoch seconds (what files store) and monotonic instants (what the wrapper waits on).
#pragma once

#include <chrono>
#include <cstdint>

namespace live::wrapper::lifecycle {

using Instant = std::chrono::steady_clock::time_point;

// Now moved back by (now_epoch - epoch) seconds; epochs now or in the future, and ages the clock cannot
// represent, give now. A clock before 1970 counts as epoch 0.
Instant epoch_to_instant(std::int64_t epoch);
// Epoch now minus the whole seconds elapsed since the instant (a future instant counts as none elapsed).
std::int64_t instant_to_epoch(Instant instant);

}  // namespace live::wrapper::lifecycle
