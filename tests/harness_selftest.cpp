// Cases that exercise the harness itself, deliberately failing in each way a case can fail. Built into
// vorn-harness-selftest and driven by tests/harness_test.cpp; never part of a normal run.
#include <stdexcept>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace selftest::tests {

VORN_CASE(selftest, a_fails_with_output) {
    platform::err_line("captured line from a failing case");
    CHECK(1 + 1 == 3, "deliberate failure");
}

VORN_CASE(selftest, b_locked_failure_changes_env) {
    check::EnvLock lock;
    check::EnvSnapshot snapshot{"VORN_SELFTEST_VAR"};
    platform::env_set("VORN_SELFTEST_VAR", "changed");
    CHECK(false, "failing while holding the lock");
}

VORN_CASE(selftest, c_locked_case_sees_env_restored) {
    check::EnvLock lock;
    CHECK_EQ(platform::env_utf8("VORN_SELFTEST_VAR").value_or("<unset>"), "original");
}

VORN_CASE(selftest, d_trace_like_case_fails_on_mark) {
    check::EnvLock lock;
    check::require_unmarked(lock);
}

VORN_CASE(selftest, e_passes) {
    platform::err_line("hidden output of a passing case");
    CHECK_EQ(2 + 2, 4);
}

VORN_CASE(selftest, f_throws_std_exception) { throw std::runtime_error("boom from a case"); }

VORN_CASE(selftest, g_stops) { platform::stop("stop message from a case"); }

VORN_CASE(selftest, h_scratch_removed_after_failure) {
    check::ScratchDir scratch;
    platform::err_line("scratch=" + scratch.path().string());
    CHECK(false, "failing with a scratch directory");
}

}  // namespace selftest::tests
