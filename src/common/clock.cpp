#include "common/clock.hpp"

#include <chrono>

#include "platform/platform.hpp"

namespace common::clock {

std::optional<std::int64_t> epoch_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_secs() {
    auto secs = epoch_secs();
    if (!secs) platform::stop("System clock before UNIX epoch");
    return *secs;
}

}  // namespace common::clock
