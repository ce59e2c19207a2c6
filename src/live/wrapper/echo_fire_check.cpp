/*
 * Checks the fire decision against real sentinel files in scratch directories, both as the yes or
 * no of should_fire and as the full decision with its remaining time. No case sleeps or alters a
 * timestamp: a zero window makes a just-written sentinel count as old, and the 15-minute window
 * makes it count as fresh. Further cases pin the window and floor constants.
 */
#include "live/wrapper/echo_fire.hpp"

#include <system_error>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/platform.hpp"

namespace live::wrapper::echo_fire::tests {
namespace {

using namespace std::chrono_literals;
constexpr Duration kWindow = std::chrono::duration_cast<Duration>(ECHO_COMMUNE_WINDOW);

// The sentinel is left empty, because the decision reads only its existence and creation time, not
// its content.
std::filesystem::path write_sentinel(const check::ScratchDir& scratch) {
    auto path = scratch.path() / ".more-done";
    auto written = platform::write_file(path, "");
    CHECK(written.has_value(), written.error().message);
    return path;
}

}  // namespace

VORN_CASE(live::wrapper::echo_fire, echo_commune_window_constant_is_15_min) {
    // Checked at compile time: a changed constant stops the build instead of failing a run.
    static_assert(ECHO_COMMUNE_WINDOW == 15min && ECHO_COMMUNE_WINDOW.count() == 900);
}

VORN_CASE(live::wrapper::echo_fire, no_fire_when_sentinel_absent) {
    check::ScratchDir scratch;
    CHECK(!should_fire(scratch.path() / ".more-done", kWindow));
}

VORN_CASE(live::wrapper::echo_fire, fire_when_sentinel_stale_via_zero_window) {
    check::ScratchDir scratch;
    // An age of zero already meets a window of zero, so no old file is needed.
    CHECK(should_fire(write_sentinel(scratch), Duration::zero()));
}

VORN_CASE(live::wrapper::echo_fire, no_fire_when_sentinel_fresh) {
    check::ScratchDir scratch;
    CHECK(!should_fire(write_sentinel(scratch), kWindow));
}

VORN_CASE(live::wrapper::echo_fire, sentinel_age_uses_creation_time_on_supported_fs) {
    check::ScratchDir scratch;
    auto age = sentinel_age(write_sentinel(scratch));
    CHECK(age.has_value(), "sentinel_age returned None");
    // A creation time ahead of the clock would give the largest age and fail here too.
    CHECK(*age < 5s, "sentinel just written, age should be < 5s, got ", debug_duration(*age));
}

VORN_CASE(live::wrapper::echo_fire, missing_sentinel_returns_skip_no_sentinel) {
    check::ScratchDir scratch;
    auto decision = evaluate_echo_fire(scratch.path() / ".more-done", kWindow);
    // Equality covers `remaining` as well, which is zero for this kind.
    CHECK(decision == EchoFireDecision::skip_no_sentinel(), decision.debug());
}

VORN_CASE(live::wrapper::echo_fire, decision_skip_no_sentinel_when_absent) {
    check::ScratchDir scratch;
    // Absence is decided before the window is looked at, so even the zero window, which fires for
    // an existing sentinel, skips here.
    for (Duration window : {kWindow, Duration::zero()}) {
        auto decision = evaluate_echo_fire(scratch.path() / ".more-done", window);
        CHECK(decision == EchoFireDecision::skip_no_sentinel(), decision.debug());
    }
}

VORN_CASE(live::wrapper::echo_fire, decision_fire_on_zero_window) {
    check::ScratchDir scratch;
    auto decision = evaluate_echo_fire(write_sentinel(scratch), Duration::zero());
    CHECK(decision == EchoFireDecision::fire(), decision.debug());
}

VORN_CASE(live::wrapper::echo_fire, decision_skip_sentinel_fresh_when_sentinel_just_written) {
    check::ScratchDir scratch;
    auto decision = evaluate_echo_fire(write_sentinel(scratch), kWindow);
    CHECK(decision.kind == EchoFireDecision::Kind::SkipSentinelFresh, "expected SkipSentinelFresh, got ", decision.debug());
    CHECK(decision.remaining > Duration::zero(), "remaining must be > 0");
    // A sentinel of age zero leaves the whole window, so equality is allowed.
    CHECK(decision.remaining <= kWindow, "remaining must be <= window");
}

VORN_CASE(live::wrapper::echo_fire, decision_fire_when_sentinel_stale_via_zero_window) {
    check::ScratchDir scratch;
    auto decision = evaluate_echo_fire(write_sentinel(scratch), Duration::zero());
    CHECK(decision.kind == EchoFireDecision::Kind::Fire, decision.debug());
}

VORN_CASE(live::wrapper::echo_fire, clamp_short_pulse_floor_is_60) {
    static_assert(SHORT_PULSE_FLOOR == 60s);
    // At age 0 the full 900 s are left, well above the floor; at age 900 s nothing is left, and
    // the 60 s floor is returned.
    static_assert(live::wrapper::short_pulse_override(0s) == ECHO_COMMUNE_WINDOW);
    static_assert(live::wrapper::short_pulse_override(ECHO_COMMUNE_WINDOW) == SHORT_PULSE_FLOOR);
}

VORN_CASE(live::wrapper::echo_fire, lifecycle_delete_then_recreate_resets_age) {
    check::ScratchDir scratch;
    auto sentinel = write_sentinel(scratch);
    CHECK(should_fire(sentinel, Duration::zero()), "ZERO window should fire when sentinel present");
    std::filesystem::remove(sentinel);
    for (Duration window : {kWindow, Duration::zero()}) {
        CHECK(!should_fire(sentinel, window), "sentinel absent → !Fire regardless of window");
    }
    // The same path exists again, so the window alone decides once more: too fresh for 15 minutes,
    // old enough for zero.
    write_sentinel(scratch);
    CHECK(!should_fire(sentinel, kWindow), "fresh sentinel within 15-min window should not fire");
    CHECK(should_fire(sentinel, Duration::zero()), "ZERO window always fires when sentinel present");
}

}  // namespace live::wrapper::echo_fire::tests
