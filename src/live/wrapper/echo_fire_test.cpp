/*
 * Pins the text forms of decisions and durations, and that writing a sentinel again leaves its
 * creation time alone.
 */
#include "live/wrapper/echo_fire.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace live::wrapper::echo_fire::tests {

VORN_CASE(live::wrapper::echo_fire, debug_forms) {
    using namespace std::chrono_literals;
    CHECK_EQ(EchoFireDecision::fire().debug(), "Fire");
    CHECK_EQ(EchoFireDecision::skip_no_sentinel().debug(), "SkipNoSentinel");
    // 899500 ms is 899 whole seconds and 500,000,000 ns; the fraction loses its trailing zeros and
    // prints as .5.
    CHECK_EQ(EchoFireDecision::skip_sentinel_fresh(899500ms).debug(), "SkipSentinelFresh { remaining: 899.5s }");
    CHECK_EQ(debug_duration(250ms), "250ms");
    CHECK_EQ(debug_duration(1500us), "1.5ms");
    CHECK_EQ(debug_duration(7ns), "7ns");
    CHECK_EQ(debug_duration(60s), "60s");
}

VORN_CASE(live::wrapper::echo_fire, rewriting_keeps_the_creation_time) {
    check::only_on({"linux", "windows"}, "Wine reports the last write as the creation time");
    check::ScratchDir scratch;
    auto sentinel = scratch.path() / ".more-done";
    CHECK(platform::write_file(sentinel, "").has_value());
    auto first = platform::creation_time(sentinel);
    CHECK(platform::write_file(sentinel, "").has_value());
    // The sentinel's age counts from its creation, so a rewrite that renewed this time would start
    // the window over.
    CHECK(first.has_value() && platform::creation_time(sentinel) == first);
}

}  // namespace live::wrapper::echo_fire::tests
