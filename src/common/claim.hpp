// The listener claim: a lock on <base>/<id>/.listen.lock. Whoever holds it is the perch's one listener.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace common::listener {

using platform::Result;

// <base>/<id>/.listen.lock.
std::filesystem::path claim_file(const std::string& id, const std::filesystem::path& base);
// Takes the perch's listener claim, trying again for up to `patience` (zero: one try). Empty when another
// process still holds it; a Stopped error on a stop request. The claim is held until the lock is destroyed;
// take it before binding and drop it after the listener is released. The perch directory must exist.
Result<std::optional<platform::FileLock>> claim_listener(const std::string& id, const std::filesystem::path& base,
                                                         std::chrono::milliseconds patience);

}  // namespace common::listener
