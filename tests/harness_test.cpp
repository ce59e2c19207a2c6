// The harness's own contract, observed from outside by running vorn-harness-selftest and vorn-check.
#include <regex>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace harness::tests {
namespace {

struct Run {
    int status;
    std::string out;
};

// Puts the binary in front as the first argument and fails the calling case if the child has not
// ended within 60 seconds. VORN_SELFTEST_VAR starts as "original" because the selftest's c case
// compares against that value after its b case has changed it.
Run run(const char* binary, std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    auto child = check::spawn(args, {{{"VORN_SELFTEST_VAR", "original"}}, ""});
    auto status = child.wait_for(std::chrono::seconds(60));
    CHECK(status.has_value(), "harness run did not finish");
    return {*status, child.out()};
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

}  // namespace

VORN_CASE(harness, filter_matching_nothing_runs_nothing_and_passes) {
    // Selecting nothing counts as success with status 0, unlike a bad command line, which ends
    // with 101.
    auto r = run(VORN_SELFTEST_BINARY, {"no-such-case-anywhere"});
    CHECK_EQ(r.status, 0);
    CHECK(has(r.out, "running 0 tests") && has(r.out, "0 passed; 0 failed"), r.out);
}

VORN_CASE(harness, failures_are_contained_reported_and_exit_101) {
    // One thread keeps the cases from overlapping: b has to fail with the variable changed before
    // c can show it restored and d can meet the mark of the failed lock holder.
    auto r = run(VORN_SELFTEST_BINARY, {"--test-threads", "1"});
    CHECK_EQ(r.status, 101);
    // The six failures are a, b, d, f, g and h; c and e pass. h has no line of its own here: the
    // total and the scratch check below cover it.
    for (const char* line : {"test selftest::tests::a_fails_with_output ... FAILED",
                             "test selftest::tests::b_locked_failure_changes_env ... FAILED",
                             "test selftest::tests::c_locked_case_sees_env_restored ... ok",
                             "test selftest::tests::d_trace_like_case_fails_on_mark ... FAILED",
                             "test selftest::tests::e_passes ... ok",
                             "test selftest::tests::f_throws_std_exception ... FAILED",
                             "test selftest::tests::g_stops ... FAILED",
                             "captured line from a failing case", "deliberate failure", "boom from a case",
                             "stop message from a case", "failed-holder mark",
                             "test result: FAILED. 2 passed; 6 failed; 0 ignored; 0 measured; 0 filtered out"}) {
        CHECK(has(r.out, line), "missing: ", line, "\n", r.out);
    }
    CHECK(!has(r.out, "hidden output of a passing case"), "a passing case's output must stay hidden");
    std::smatch m;
    // The h case prints its path before it fails, so the directory can be looked for once the
    // process has ended.
    CHECK(std::regex_search(r.out, m, std::regex("scratch=(\\S+)")), r.out);
    CHECK(!platform::exists(m[1].str()), "scratch directory survived its failing case: ", m[1].str());
}

VORN_CASE(harness, exact_filter_and_list) {
    auto r = run(VORN_SELFTEST_BINARY, {"--exact", "selftest::tests::e_passes"});
    CHECK_EQ(r.status, 0);
    CHECK(has(r.out, "running 1 test\n") && has(r.out, "1 passed; 0 failed; 0 ignored; 0 measured; 7 filtered out"), r.out);
    // Without --exact a part of the name is enough: "e_pass" finds e_passes.
    auto list = run(VORN_SELFTEST_BINARY, {"--list", "e_pass"});
    CHECK_EQ(list.out, "selftest::tests::e_passes: test\n");
}

VORN_CASE(harness, bad_command_line_exits_101) {
    CHECK_EQ(run(VORN_SELFTEST_BINARY, {"--bogus"}).status, 101);
    CHECK_EQ(run(VORN_SELFTEST_BINARY, {"--test-threads", "zero"}).status, 101);
}

VORN_CASE(harness, check_build_module_filters) {
    // The counts are exact, so adding or removing a case in one of these modules means changing
    // its number here.
    for (auto [filter, count] : {std::pair{"common::trace", 5}, {"common::spool", 16}, {"cli::", 3}}) {
        auto r = run(VORN_CHECK_BINARY, {filter});
        CHECK_EQ(r.status, 0, r.out);
        CHECK(has(r.out, "running " + std::to_string(count) + " tests"), filter, "\n", r.out);
    }
    auto all = run(VORN_CHECK_BINARY, {"--list"});
    // The listing has one line per case, so the newlines count the cases built into vorn-check.
    CHECK_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 121);
}

}  // namespace harness::tests
