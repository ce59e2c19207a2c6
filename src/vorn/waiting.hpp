// The waiting side shared by poll, ring and the host's Stop hook: listen on a perch, fire its alarms, and hand
// waiting messages to a reader through the delivery step (shown first, marked after).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/delivery.hpp"
#include "common/listener.hpp"

namespace vorn::waiting {

enum class Waited { Delivered, PulseTrigger, Stopped, Failed };

// Fires due alarms and delivers waiting non-deferred messages through `write`, then sleeps on the listener;
// repeats until something was delivered, the pulse deadline passes or a stop signal comes. Each round registers
// the listener again when its registry row was lost. A delivery failure is reported on stderr (Failed).
Waited wait_for_messages(const common::context::Context& context, common::listener::PerchListener& listener, const std::string& id,
                         std::chrono::milliseconds base,
                         std::optional<std::chrono::steady_clock::time_point> pulse_deadline,
                         const common::delivery::Writer& write);

// The accept timeout as a base wait: at least 1 ms (a zero would spin), at most a day.
std::chrono::milliseconds base_wait(std::uint64_t timeout_ms);

// Binds and registers the perch's listener; a failure is reported on stderr (naming the repair when the registry
// is at fault) and gives nothing.
std::optional<common::listener::PerchListener> bind_listener(const common::context::Context& context,
                                                             const std::string& id, std::chrono::milliseconds base);

}  // namespace vorn::waiting
