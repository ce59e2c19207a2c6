// Helpers of a perch's poll loop: how long one wait may last.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorn::poll {

// The earlier of start + base_timeout and start + (next_pulse_epoch - now) whole seconds (never negative).
std::chrono::steady_clock::time_point compute_loop_deadline(std::chrono::steady_clock::time_point start,
                                                            std::chrono::steady_clock::duration base_timeout,
                                                            std::optional<std::int64_t> next_pulse_epoch);

}  // namespace vorn::poll
