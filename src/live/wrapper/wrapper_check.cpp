/*
 * Checks the choice of pulse period, the constants shared with the poll command, and which alarms
 * reach the passive-context block. The passive-context cases hold an EnvLock while context_for
 * writes a pulse file, builds the block and removes the file again. The block is searched for
 * parts here, not compared as a whole.
 */
#include "live/wrapper/wrapper.hpp"

#include <system_error>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/new_alarm_compat.hpp"
#include "vorn/new_alarm.hpp"

namespace live::wrapper::tests {
namespace {

using vorn::new_alarm::PulseEntry;

// Writes the perch's pulse file under the current home, builds the block, and deletes the file again.
std::string context_for(const std::string& prefix, const std::vector<PulseEntry>* entries) {
    auto id = check::run_unique_id(prefix);
    auto path = vorn::new_alarm::pulse_file(id);
    // Null leaves the file unwritten, which makes the no-file case; an empty list would still go
    // through write_back.
    if (entries != nullptr) vorn::new_alarm::write_back(path, *entries);
    auto block = build_passive_context(WrapperContext::make(id));
    std::error_code ec;
    // The error code keeps remove from throwing, so a failed cleanup does not hide the block.
    std::filesystem::remove(path, ec);
    return block;
}

bool has(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

}  // namespace

VORN_CASE(live::wrapper, select_pulse_period_uses_override_when_set) {
    auto ctx = WrapperContext::make("alpha");
    ctx.pulse_override = 120;
    CHECK_EQ(select_pulse_period(ctx), 120u);
}

VORN_CASE(live::wrapper, select_pulse_period_uses_period_when_no_override) {
    auto ctx = WrapperContext::make("alpha");
    // 1200 is the period a new context starts with.
    CHECK_EQ(select_pulse_period(ctx), 1200u);
}

VORN_CASE(live::wrapper, select_pulse_period_second_call_reverts_to_period) {
    auto ctx = WrapperContext::make("alpha");
    ctx.pulse_override = 120;
    CHECK_EQ(select_pulse_period(ctx), 120u);
    // The first call cleared the override, so the second falls back to the period.
    CHECK_EQ(select_pulse_period(ctx), 1200u);
}

VORN_CASE(live::wrapper, override_floor_math_14min_ctx_yields_60s) {
    using namespace std::chrono_literals;
    // 900 s less 840 s leaves exactly 60 s, the point where the rest of the window meets the
    // floor.
    static_assert(short_pulse_override(14min) == 60s);
}

VORN_CASE(live::wrapper, under_wrapper_env_name_matches_poll_contract) {
    static_assert(UNDER_WRAPPER_ENV == common::handoff::kUnderWrapperEnv);
    // The line above proves only that both constants agree; the literal pins the name itself.
    static_assert(UNDER_WRAPPER_ENV == "VORN_UNDER_WRAPPER");
}

VORN_CASE(live::wrapper, poll_exit_code_contract_is_2_for_defer) { static_assert(POLL_DEFER_EXIT_CODE == 2); }

VORN_CASE(live::wrapper, passive_ctx_no_file_returns_empty) {
    check::EnvLock lock;
    CHECK_EQ(context_for("ctx-test-nofile", nullptr), "");
}

VORN_CASE(live::wrapper, passive_ctx_all_expired_returns_empty) {
    check::EnvLock lock;
    auto now = vorn::new_alarm::now_secs();
    std::vector<PulseEntry> entries{{now - 10, "old"}, {now - 3600, "older"}};
    // The file has entries here, so the empty text comes from the check on the collected lines,
    // not from the earlier returns.
    CHECK_EQ(context_for("ctx-test-expired", &entries), "", "all-expired should omit block entirely");
}

VORN_CASE(live::wrapper, passive_ctx_mix_keeps_future_only) {
    check::EnvLock lock;
    auto now = vorn::new_alarm::now_secs();
    // An hour ahead leaves room for a slow run: the entry must still be in the future when the
    // block is built.
    std::vector<PulseEntry> entries{{now - 100, "expired"}, {now + 3600, "future"}};
    auto block = context_for("ctx-test-mix", &entries);
    CHECK(has(block, "future"), "future entry must appear: ", block);
    CHECK(!has(block, "expired"), "expired entry must NOT appear: ", block);
    CHECK(has(block, "OUTSTANDING_PULSES"), "header present: ", block);
}

VORN_CASE(live::wrapper, passive_ctx_all_future_emits_all) {
    check::EnvLock lock;
    auto now = vorn::new_alarm::now_secs();
    std::vector<PulseEntry> entries{{now + 100, "a"}, {now + 200, "b"}};
    auto block = context_for("ctx-test-future", &entries);
    // The quotes are part of the search, as a bare a would already match the words "File path".
    CHECK(has(block, "\"a\"") && has(block, "\"b\""), "both entries: ", block);
}

}  // namespace live::wrapper::tests
