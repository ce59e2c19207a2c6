/*
 * Reads the system clock as whole epoch seconds; the sign is tested before the cast, which
 * truncates toward zero and would turn -0.5 seconds into 0.
 */
#include "common/clock.hpp"

#include <chrono>

#include "platform/platform.hpp"

namespace common::clock {

std::optional<std::int64_t> epoch_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

platform::Result<std::int64_t> now() {
    if (auto secs = epoch_secs()) return *secs;
    return std::unexpected(platform::Error{"System clock before UNIX epoch"});
}

}  // namespace common::clock
