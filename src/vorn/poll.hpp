// Helpers of a perch's poll loop: how long one wait may last, and the handoff child's argument list and marker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::poll {

// The earlier of start + base_timeout and start + (next_pulse_epoch - now) whole seconds (never negative).
std::chrono::steady_clock::time_point compute_loop_deadline(std::chrono::steady_clock::time_point start,
                                                            std::chrono::steady_clock::duration base_timeout,
                                                            std::optional<std::int64_t> next_pulse_epoch);

// "poll", id, "listen", then "--psyche" (wins) or "--live"; never "--setup" or the parent's other options.
std::vector<std::string> handoff_child_argv(const std::string& id, bool live, bool psyche);

// True when VORN_HANDOFF_CHILD is set to valid UTF-8 (any value, the empty text included).
bool is_handoff_child();

}  // namespace vorn::poll
