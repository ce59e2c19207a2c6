// Epoch seconds, the time unit of every file and database of the system.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/platform.hpp"

namespace common::clock {

// Whole seconds since 1970-01-01T00:00:00Z, truncated; empty when the system clock reads earlier.
std::optional<std::int64_t> epoch_secs();
// The same as a result: the error "System clock before UNIX epoch" when the clock reads before 1970.
platform::Result<std::int64_t> now();

}  // namespace common::clock
