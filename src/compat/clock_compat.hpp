// The stopping form of the clock, for the check build and the tests; vorn takes common::clock::now() as a result.
#pragma once

#include <cstdint>

#include "common/clock.hpp"

namespace common::clock {

// Whole seconds since 1970; stops with "System clock before UNIX epoch" when the clock reads earlier.
std::int64_t now_secs();

}  // namespace common::clock
