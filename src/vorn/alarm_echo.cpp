/*
 * Turns a time span, an alarm body and the command's words into short texts for the confirmation,
 * through independent functions that keep no state.
 */
#include "vorn/alarm_echo.hpp"

#include <array>
#include <cstdio>

#include "common/text.hpp"

namespace vorn::alarm_echo {

std::string duration_words(std::int64_t seconds) {
    // Measured as unsigned so that the most negative span has a size too.
    std::uint64_t left = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
    constexpr std::array<std::uint64_t, 4> sizes{86400, 3600, 60, 1};
    constexpr std::array<const char*, 4> names{"d", "h", "m", "s"};
    std::array<std::uint64_t, 4> counts{};
    // Largest unit first, each remainder passed down: 5400 gives 0 days, 1 hour, 30 minutes and 0
    // seconds.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        counts[i] = left / sizes[i];
        left %= sizes[i];
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        std::string words = std::to_string(counts[i]) + names[i];
        // Only the unit directly below may join in, so 3605 reads "1h": its minutes are zero and
        // the 5 seconds are dropped.
        if (i + 1 < counts.size() && counts[i + 1] != 0) words += " " + std::to_string(counts[i + 1]) + names[i + 1];
        return words;
    }
    return "0s";
}

std::string preview(std::string_view body, std::size_t max_chars) { return common::text::printable(body, max_chars); }

std::optional<std::string> swallowed_option(const std::vector<std::string>& words) {
    // Starting at index 1 also lets an empty list fall through to nullopt.
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (word == "--message-file" || word.starts_with("--message-file=") || word == "--help") {
            return std::string(word);
        }
    }
    return std::nullopt;
}

}  // namespace vorn::alarm_echo
