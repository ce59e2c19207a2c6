/*
 * Checks the confirmation texts with one table of inputs and expected results for each function,
 * looping over the rows and handing the input to the check along with the result.
 */
#include "vorn/alarm_echo.hpp"

#include <cstdint>

#include "check/harness.hpp"

namespace vorn::alarm_echo::tests {

VORN_CASE(vorn::alarm_echo, duration_in_its_two_largest_units) {
    struct Row {
        std::int64_t seconds;
        const char* words;
    };
    // 5399 pins truncation, since rounding would give "1h 30m". INT64_MIN has a size one above
    // INT64_MAX, so it holds only if the span is measured unsigned.
    const Row rows[] = {
        {0, "0s"},          {45, "45s"},        {60, "1m"},          {90, "1m 30s"},      {3600, "1h"},
        {3605, "1h"},       {5400, "1h 30m"},   {5399, "1h 29m"},    {86400, "1d"},       {183600, "2d 3h"},
        {90061, "1d 1h"},   {-300, "5m"},       {INT64_MIN, "106751991167300d 15h"},
    };
    for (const auto& row : rows) CHECK_EQ(duration_words(row.seconds), row.words, row.seconds);
}

VORN_CASE(vorn::alarm_echo, preview_is_one_short_line) {
    struct Row {
        std::string body;
        std::size_t max;
        std::string shown;
    };
    // The limit counts characters of the body before escaping: "ab\ncd" with 3 keeps a, b and the
    // line break, which then takes two characters on screen. The rows of 60 and 61 pin the edge
    // where the ellipsis appears.
    const Row rows[] = {
        {"check the deploy", 60, "check the deploy"},
        {std::string(60, 'a'), 60, std::string(60, 'a')},
        {std::string(61, 'a'), 60, std::string(60, 'a') + "\u2026"},
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9\u2026"},  // characters, not bytes
        {"one\ntwo\r\n\tthree", 60, "one\\ntwo\\r\\n\\tthree"},
        {"bell\x07 esc\x1b[31m del\x7f", 60, "bell\\x07 esc\\x1b[31m del\\x7f"},
        {"c1\u0085 ls\u2028 ps\u2029", 60, "c1\\u0085 ls\\u2028 ps\\u2029"},
        {"ab\ncd", 3, "ab\\n\u2026"},
        {"rlo\u202e lri\u2066 lrm\u200e", 60, "rlo\\u202e lri\\u2066 lrm\\u200e"},  // reordering controls
    };
    for (const auto& row : rows) CHECK_EQ(preview(row.body, row.max), row.shown, row.body);
}

VORN_CASE(vorn::alarm_echo, swallowed_option_is_one_of_the_commands_own) {
    using Words = std::vector<std::string>;
    struct Row {
        Words words;
        std::optional<std::string> found;
    };
    // A match returns the whole word, "=f" included, and a bare "--" counts as body text.
    const Row rows[] = {
        {{"hello", "--message-file", "f"}, "--message-file"},
        {{"hello", "--message-file=f"}, "--message-file=f"},
        {{"a", "b", "--help"}, "--help"},
        {{"--message-file"}, std::nullopt},  // a first word is never an option the parser let through
        {{"/zoq-plan-phase", "19", "--research"}, std::nullopt},
        {{"wait", "--", "then", "go"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& row : rows) {
        auto found = swallowed_option(row.words);
        // The empty row has no words[0] to show, hence the guard.
        CHECK(found == row.found, row.words.empty() ? "<none>" : row.words[0], ": ", found.value_or("<none>"));
    }
}

}  // namespace vorn::alarm_echo::tests
