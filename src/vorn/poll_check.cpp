/*
 * Covers the argument list built for a handoff child, the deadline of one poll wait, and the check
 * for running as such a child. The deadline case uses the real clocks, so it allows a few hundred
 * milliseconds of drift instead of asking for equality.
 */
#include "vorn/poll.hpp"

#include <algorithm>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/new_alarm_compat.hpp"
#include "compat/poll_compat.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"

namespace vorn::poll::tests {
namespace {

using Strings = std::vector<std::string>;

std::string joined(const Strings& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return "[" + out + "]";
}

bool contains(const Strings& argv, const std::string& word) {
    return std::find(argv.begin(), argv.end(), word) != argv.end();
}

// Subtracts the earlier point from the later, so the result is never negative and one upper bound
// covers both directions.
long long drift_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(a > b ? a - b : b - a).count();
}

}  // namespace

VORN_CASE(vorn::poll, argv_rewrite_live_path) {
    CHECK(handoff_child_argv("alpha", true, false) == Strings({"poll", "alpha", "listen", "--live"}));
}

VORN_CASE(vorn::poll, argv_rewrite_psyche_path) {
    CHECK(handoff_child_argv("alpha-psyche", false, true) == Strings({"poll", "alpha-psyche", "listen", "--psyche"}));
}

VORN_CASE(vorn::poll, argv_rewrite_plain_listener) {
    CHECK(handoff_child_argv("scratch", false, false) == Strings({"poll", "scratch", "listen"}));
}

VORN_CASE(vorn::poll, argv_rewrite_never_includes_setup) {
    // The first element fixes the pair type that the bare braces after it are converted to. Both
    // flags set is left to the next case.
    for (auto [live, psyche] : {std::pair{false, false}, {true, false}, {false, true}}) {
        auto argv = handoff_child_argv("alpha", live, psyche);
        CHECK(!contains(argv, "--setup"), "argv must not contain --setup: ", joined(argv));
    }
}

VORN_CASE(vorn::poll, argv_rewrite_psyche_wins_when_both_flags_set) {
    auto argv = handoff_child_argv("weird", true, true);
    // The two flags exclude each other in the result, even when the caller sets both.
    CHECK(contains(argv, "--psyche") && !contains(argv, "--live"), joined(argv));
}

VORN_CASE(vorn::poll, compute_loop_deadline_caps_by_next_epoch) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    auto now = new_alarm::now_secs();
    auto start = Clock::now();
    // The epoch counts whole seconds, so the pulse is 2 seconds away, or 1 if the clock has just
    // ticked. Either way start + 500ms comes first.
    auto deadline = compute_loop_deadline(start, 500ms, now + 2);
    CHECK(drift_ms(deadline, Clock::now() + 500ms) < 200, "short base should win: drift=", drift_ms(deadline, Clock::now() + 500ms), "ms");

    start = Clock::now();
    // A pulse due now gives a wait of 0, so the deadline is start itself and the loop does not sit
    // out the 5 seconds.
    deadline = compute_loop_deadline(start, 5s, new_alarm::now_secs());
    CHECK(drift_ms(deadline, Clock::now()) < 500, "epoch-now should beat 5s base: drift=", drift_ms(deadline, Clock::now()), "ms");

    start = Clock::now();
    deadline = compute_loop_deadline(start, 1s, std::nullopt);
    CHECK(drift_ms(deadline, Clock::now() + 1s) < 200, "no-pulse case should use base: drift=", drift_ms(deadline, Clock::now() + 1s), "ms");
}

VORN_CASE(vorn::poll, is_handoff_child_reads_env_var) {
    check::EnvLock lock;
    // Compares with the environment as found, so the case holds whether or not the variable is
    // set. Its presence counts, not its value.
    CHECK_EQ(is_handoff_child(), platform::env_utf8("VORN_HANDOFF_CHILD").has_value());
}

}  // namespace vorn::poll::tests
