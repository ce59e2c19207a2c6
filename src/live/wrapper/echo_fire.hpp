// Whether the echo commune fires: only once the .more-done sentinel has existed for a whole window.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace live::wrapper::echo_fire {

using Duration = std::chrono::nanoseconds;

// The echo commune waits for a sentinel this old.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
// No wrapper pulse is shorter than this.
inline constexpr std::chrono::seconds SHORT_PULSE_FLOOR{60};

struct EchoFireDecision {
    enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
    Kind kind;
    Duration remaining{};  // meaningful for SkipSentinelFresh only

    static EchoFireDecision fire() { return {Kind::Fire, {}}; }
    static EchoFireDecision skip_no_sentinel() { return {Kind::SkipNoSentinel, {}}; }
    static EchoFireDecision skip_sentinel_fresh(Duration remaining) { return {Kind::SkipSentinelFresh, remaining}; }

    // "Fire", "SkipNoSentinel" or "SkipSentinelFresh { remaining: 899.5s }".
    std::string debug() const;
    bool operator==(const EchoFireDecision&) const = default;
};

// A duration in the usual short debug form: "1.5s", "250ms", "12µs", "7ns".
std::string debug_duration(Duration d);

// Now minus the sentinel's creation time; a creation time in the future gives the largest whole-second value.
// Empty when the file's metadata cannot be read.
std::optional<Duration> sentinel_age(const std::filesystem::path& sentinel);

EchoFireDecision evaluate_echo_fire(const std::filesystem::path& sentinel, Duration window);
bool should_fire(const std::filesystem::path& sentinel, Duration window);

}  // namespace live::wrapper::echo_fire
