// parse_time_spec on arbitrary text with a fixed clock: never a crash or an exception; the
// relative forms land on whole minutes from now, and the parser gives the same answer twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "compat/new_alarm_compat.hpp"
#include "vorn/new_alarm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::int64_t kNow = 1774798200;  // 2026-03-29T15:30:00Z
    std::string_view spec(reinterpret_cast<const char*>(data), size);
    auto due = vorn::new_alarm::parse_time_spec(spec, kNow);
    if (due != vorn::new_alarm::parse_time_spec(spec, kNow)) std::abort();
    if (!due) {
        if (due.error().empty()) std::abort();
        return 0;
    }
    if (spec.starts_with("+")) {
        // Offsets are hours and minutes only.
        if ((*due - kNow) % 60 != 0) std::abort();
        // The same offset from another clock reading moves by exactly the difference.
        if (*due <= INT64_MAX - 60) {
            auto later = vorn::new_alarm::parse_time_spec(spec, kNow + 60);
            if (!later || *later != *due + 60) std::abort();
        }
    } else {
        // Absolute forms begin with a four-digit year and its dash, and do not depend on the clock.
        if (spec.size() < 19 || spec[4] != '-') std::abort();
        if (vorn::new_alarm::parse_time_spec(spec, 0) != due) std::abort();
    }
    return 0;
}
