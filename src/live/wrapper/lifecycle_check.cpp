/*
 * Checks the conversions against the running clocks, so the comparisons allow a few seconds of
 * drift.
 */
#include "live/wrapper/lifecycle.hpp"

#include "check/harness.hpp"
#include "common/clock.hpp"
#include "compat/clock_compat.hpp"

namespace live::wrapper::lifecycle::tests {

using namespace std::chrono_literals;

VORN_CASE(live::wrapper::lifecycle, epoch_roundtrip_recent) {
    auto start = std::chrono::steady_clock::now();
    auto back = epoch_to_instant(instant_to_epoch(start));
    // The result can land on either side of `start`: if the epoch second ticks over between the
    // two calls, the age is 1 and the instant lies about a second back; otherwise it is a slightly
    // later now.
    auto drift = std::chrono::duration_cast<std::chrono::seconds>(back > start ? back - start : start - back);
    CHECK(drift <= 2s, "epoch roundtrip drift > 2s: ", drift.count(), "s");
    auto now_instant = std::chrono::steady_clock::now();
    auto from_epoch = epoch_to_instant(common::clock::now_secs());
    CHECK(now_instant - from_epoch < 3s && from_epoch - now_instant < 3s);
}

VORN_CASE(live::wrapper::lifecycle, epoch_to_instant_future_epoch_returns_now) {
    auto now = std::chrono::steady_clock::now();
    auto instant = epoch_to_instant(9999999999);
    CHECK(instant - now < 2s && now - instant < 2s, "future epoch should clamp to ~now");
}

}  // namespace live::wrapper::lifecycle::tests
