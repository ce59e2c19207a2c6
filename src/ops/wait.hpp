// Waiting for mail on a perch, shared by poll, ring and the host's waiter: claim the perch's one listener, bind
// and register it, then fire the perch's alarms and hand waiting messages to a reader through the delivery step
// (shown first, marked after) until something was delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/delivery.hpp"
#include "common/listener.hpp"
#include "ops/send.hpp"
#include "platform/platform.hpp"

namespace vorn::ops {

using common::context::Context;

// Where an operation that runs for a while says what its caller should know meanwhile: one line each, without a
// "vorn: " prefix, which the front-end adds as it renders. The operation itself prints nothing but the alarm
// cache's own log lines of record ("[FIRE] …", "[FIRE-ERROR] …") as alarms fire.
using Notify = std::function<void(std::string_view line)>;

// Whether a claim may wait for the perch's current listener to let go.
enum class Patience {
    Handoff,  // a handoff child (context.handoff_child) waits for its parent; anyone else is refused at once
    None,     // refused at once
};

// One listener per perch: a second would take over the registry row and leave the first unreachable. The claim is
// held until the listener is released. A refusal says who holds the perch.
platform::Result<platform::FileLock> claim_listener(const Context& context, const std::string& id, Patience patience);

// claim_listener (with Patience::Handoff) for the perch that waits for a ring's reply: a listener already there,
// a poll or the host's waiter, would take the reply, so it refuses the ring; so does a live listener published in
// the perch's address file. The refusal names both perches.
platform::Result<platform::FileLock> claim_for_reply(const Context& context, const std::string& from,
                                                     const std::string& target);

// The accept timeout as a base wait: at least 1 ms (a zero would spin), at most a day.
std::chrono::milliseconds base_wait(std::uint64_t timeout_ms);

// Binds and registers the perch's listener. The error names the repair when the registry is at fault.
platform::Result<common::listener::PerchListener> listen(const Context& context, const std::string& id,
                                                         std::chrono::milliseconds base);

enum class Waited { Delivered, PulseTrigger, Stopped };

// Fires due alarms and delivers waiting non-deferred messages through `write`, then sleeps on the listener;
// repeats until something was delivered, the pulse deadline passes or a stop signal comes. Each round registers
// the listener again when its registry row was lost (said once per outage through `notify`). An error: a delivery
// failed, and what was not written stays waiting.
platform::Result<Waited> wait_for_mail(const Context& context, common::listener::PerchListener& listener,
                                       const std::string& id, std::chrono::milliseconds base,
                                       std::optional<std::chrono::steady_clock::time_point> pulse_deadline,
                                       const common::delivery::Writer& write, const Notify& notify);

// wait_for_mail for a ring (send_ring), without a pulse: the reply is the oldest waiting message from the ring's target above
// `after_id`, and only it is shown and marked; every other message, and every alarm fired meanwhile, stays waiting
// for the perch's next reader.
platform::Result<Waited> wait_for_reply(const Context& context, common::listener::PerchListener& listener,
                                        const Ring& ring, std::chrono::milliseconds base,
                                        const common::delivery::Writer& write, const Notify& notify);

}  // namespace vorn::ops
