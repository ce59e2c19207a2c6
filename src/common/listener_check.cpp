/*
 * Measures how long a listener with no peer blocks, to show that the shorter of base timeout and
 * deadline decides. Each case gives timed_wait a different pair of the two and checks the elapsed
 * time against a bound with room for a slow machine.
 */
#include "common/listener.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"

namespace common::listener::tests {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Binds under the real home, waits once until `deadline_from_now`, and returns how long the wait took.
milliseconds timed_wait(const char* prefix, milliseconds base, milliseconds deadline_from_now) {
    check::EnvLock lock;
    auto id = check::run_unique_id(prefix);
    milliseconds took{};
    {
        // The inner scope releases the listener before its traces are removed; the other way
        // round, release would run on a perch already cleaned up.
        auto listener = PerchListener::bind(id, base);
        CHECK(listener.has_value(), listener.error());
        auto start = Clock::now();
        auto got = listener->blocking_until(start + deadline_from_now);
        took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        CHECK(!got.has_value(), "no peer, so no message");
    }
    check::remove_perch_traces(id);
    return took;
}

}  // namespace

VORN_CASE(common::listener, blocking_until_respects_short_deadline) {
    auto took = timed_wait("test-deadline-short", milliseconds(500), milliseconds(100));
    // The base of 500 ms alone would break this bound, so passing shows that the 100 ms deadline
    // cut the wait.
    CHECK(took <= milliseconds(350), "took ", took.count(), "ms");
}

VORN_CASE(common::listener, blocking_until_respects_long_deadline_capped_by_timeout) {
    auto took = timed_wait("test-deadline-long", milliseconds(150), milliseconds(60000));
    CHECK(took <= milliseconds(400), "took ", took.count(), "ms");
}

VORN_CASE(common::listener, blocking_until_past_deadline_is_immediate) {
    auto took = timed_wait("test-deadline-past", milliseconds(500), milliseconds(-50));
    // The deadline lies 50 ms back and must clamp to a zero wait, not fall back to the 500 ms
    // base.
    CHECK(took < milliseconds(150), "took ", took.count(), "ms");
}

}  // namespace common::listener::tests
