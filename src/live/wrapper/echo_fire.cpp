/*
 * Decides from the age of a sentinel file whether an echo fires. evaluate_echo_fire asks first
 * whether the file exists, then compares the age from sentinel_age with the window; should_fire
 * reduces that decision to yes or no, and debug renders it as text. Nothing is kept between calls,
 * so the file itself is the only state.
 */
#include "live/wrapper/echo_fire.hpp"

#include <cstdio>

#include "platform/platform.hpp"

namespace live::wrapper::echo_fire {

std::string debug_duration(Duration d) {
    auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
    auto render = [](unsigned long long whole, unsigned long long frac, int digits, const char* unit) {
        char buf[64];
        if (frac == 0) {
            std::snprintf(buf, sizeof buf, "%llu%s", whole, unit);
        } else {
            // The zero padding keeps the place value: 1,050,000 ns gives whole 1 and frac 50000,
            // printed as 1.050000 and stripped to 1.05ms; without the padding it would read 1.5ms.
            std::snprintf(buf, sizeof buf, "%llu.%0*llu", whole, digits, frac);
            std::string s(buf);
            while (s.back() == '0') s.pop_back();
            return s + unit;
        }
        return std::string(buf);
    };
    if (ns >= 1'000'000'000ULL) return render(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
    if (ns >= 1'000'000ULL) return render(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
    if (ns >= 1'000ULL) return render(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
    return render(ns, 0, 0, "ns");
}

std::string EchoFireDecision::debug() const {
    switch (kind) {
        case Kind::Fire: return "Fire";
        case Kind::SkipNoSentinel: return "SkipNoSentinel";
        case Kind::SkipSentinelFresh: return "SkipSentinelFresh { remaining: " + debug_duration(remaining) + " }";
    }
    return "?";
}

std::optional<Duration> sentinel_age(const std::filesystem::path& sentinel) {
    auto created = platform::creation_time(sentinel);
    if (!created) return std::nullopt;
    auto now = std::chrono::system_clock::now();
    if (*created > now) {
        // Newer than now (clock went back, foreign file): treat as older than any window.
        return std::chrono::duration_cast<Duration>(std::chrono::seconds(INT64_MAX / 1'000'000'000));
    }
    return std::chrono::duration_cast<Duration>(now - *created);
}

EchoFireDecision evaluate_echo_fire(const std::filesystem::path& sentinel, Duration window) {
    if (!platform::exists(sentinel)) return EchoFireDecision::skip_no_sentinel();
    auto age = sentinel_age(sentinel);
    // An age that cannot be read fires, as an old one does. The bound is inclusive: with a 900 s
    // window, an age of 899 s skips with 1 s remaining, and 900 s fires.
    if (!age || *age >= window) return EchoFireDecision::fire();
    return EchoFireDecision::skip_sentinel_fresh(std::max(Duration::zero(), window - *age));
}

bool should_fire(const std::filesystem::path& sentinel, Duration window) {
    return evaluate_echo_fire(sentinel, window).kind == EchoFireDecision::Kind::Fire;
}

}  // namespace live::wrapper::echo_fire
