/*
 * Sets up a perch's wrapper context, picks the length of its next wait and lists its outstanding
 * alarms as text. select_pulse_period changes the context by using up its override, while
 * build_passive_context leaves it alone and reads the pulse file afresh on each call.
 */
#include "live/wrapper/wrapper.hpp"

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"

namespace live::wrapper {

WrapperContext WrapperContext::make(std::string id, std::filesystem::path log_path, std::filesystem::path exe_path) {
    WrapperContext ctx;
    // The derived names are built before `id` is moved from, since its content is unspecified
    // afterwards.
    ctx.psyche_id = id + "-psyche";
    ctx.session_name = id + "-psyche-0-00-00";
    ctx.id = std::move(id);
    ctx.log_path = std::move(log_path);
    ctx.exe_path = std::move(exe_path);
    ctx.host_command = "claude";
    ctx.created = std::chrono::steady_clock::now();
    return ctx;
}

std::uint64_t select_pulse_period(WrapperContext& ctx) {
    if (ctx.pulse_override) return *std::exchange(ctx.pulse_override, std::nullopt);
    return ctx.pulse_period;
}

std::string build_passive_context(const WrapperContext& ctx) {
    auto path = vorn::new_alarm::pulse_file(ctx.id);
    if (!platform::exists(path)) return {};
    // Same tolerant reading as the alarm store; only the future entries are shown.
    auto loaded = vorn::new_alarm::load_with_mtime(path);
    if (loaded.entries.empty()) return {};
    // A clock that gives no epoch counts as 0, so entries with a positive epoch are then all
    // listed.
    auto now = common::clock::epoch_secs().value_or(0);
    std::string lines;
    for (const auto& entry : loaded.entries) {
        // An entry due in this very second counts as past.
        if (now >= entry.epoch) continue;
        lines += "  epoch " + std::to_string(entry.epoch) + ": " + common::text::debug_quote(entry.message) + "\n";
    }
    if (lines.empty()) return {};
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " + path.string() + "\n" +
           "[/PASSIVE_CONTEXT]\n";
}

}  // namespace live::wrapper
