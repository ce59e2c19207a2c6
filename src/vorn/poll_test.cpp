/*
 * Runs compute_loop_deadline over a table of extreme inputs and compares each result with an exact
 * expected time point. Each row pairs a start, a base timeout and an optional epoch with a label
 * that names the row when its check fails.
 */
#include "vorn/poll.hpp"

#include <cstdint>

#include "check/harness.hpp"

namespace vorn::poll::tests {

// Extreme next-pulse epochs and timeouts saturate at the clock's ends instead of overflowing.
VORN_CASE(vorn::poll, compute_loop_deadline_extreme_values_saturate) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = Clock::time_point::max();
    struct Row {
        const char* what;
        Clock::time_point start;
        Clock::duration base;
        std::optional<std::int64_t> next;
        Clock::time_point expected;
    };
    // The last two rows start one second before the clock's maximum, so adding either base to that
    // start would overflow; both expect the maximum itself.
    const Row rows[] = {
        {"oldest epoch is due now", start, 500ms, INT64_MIN, start},
        {"newest epoch loses to the base", start, 500ms, INT64_MAX, start + 500ms},
        {"newest epoch and longest base", start, Clock::duration::max(), INT64_MAX, end},
        {"oldest epoch and longest base", start, Clock::duration::max(), INT64_MIN, start},
        {"base past the clock's end", end - 1s, 5s, std::nullopt, end},
        {"distant epoch near the clock's end", end - 1s, Clock::duration::max(), INT64_MAX / 2, end},
    };
    for (const auto& row : rows) {
        auto got = compute_loop_deadline(row.start, row.base, row.next);
        CHECK(got == row.expected, row.what, ": got ", got.time_since_epoch().count(), ", expected ",
              row.expected.time_since_epoch().count());
    }
}

}  // namespace vorn::poll::tests
