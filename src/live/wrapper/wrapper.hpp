// The wrapper loop's per-perch state, its pulse period with a one-shot override, and the passive-context block
// that lists a perch's outstanding alarms when the wrapper prompts its agent.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/handoff.hpp"
#include "live/wrapper/echo_fire.hpp"

namespace live::wrapper {

// A poll process that exits with this status asks its wrapper to defer.
inline constexpr int POLL_DEFER_EXIT_CODE = 2;
// The variable the wrapper sets on the processes it starts; the poll command reads the same constant.
inline constexpr std::string_view UNDER_WRAPPER_ENV = common::handoff::kUnderWrapperEnv;

// The one-shot pulse that lets the echo-commune window run out: what is left of the window after `context_age`,
// never below the short-pulse floor.
constexpr std::chrono::seconds short_pulse_override(std::chrono::seconds context_age) {
    auto left = echo_fire::ECHO_COMMUNE_WINDOW - context_age;
    return std::max(echo_fire::SHORT_PULSE_FLOOR, left);
}

struct WrapperContext {
    std::string id;                  // the live perch
    std::string psyche_id;           // id + "-psyche"
    std::string session_uuid;        // host session of the supervised agent; empty until known
    std::string session_name;
    std::filesystem::path log_path;
    std::filesystem::path exe_path;  // the program to launch
    std::string host_command;        // the host application's command
    std::chrono::steady_clock::time_point created;
    std::uint64_t pulse_period = 1200;             // seconds between cycles
    std::optional<std::uint64_t> pulse_override;   // seconds, next wait only
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;

    // A context with the defaults: period 1200 s, no override, session name "<id>-psyche-0-00-00", "claude".
    static WrapperContext make(std::string id, std::filesystem::path log_path = {}, std::filesystem::path exe_path = {});
};

// The override, once (it is cleared), else the period.
std::uint64_t select_pulse_period(WrapperContext& ctx);

// The block for the future entries of ctx.id's pulse file, or "" when there are none (or no readable file).
std::string build_passive_context(const WrapperContext& ctx);

}  // namespace live::wrapper
