/*
 * Checks the colour decision and the exact escape bytes, passing the terminal state, the NO_COLOR
 * value and the colour flag as arguments, so the result does not depend on where the tests run.
 */
#include "vorn/status_line.hpp"

#include "check/harness.hpp"

namespace vorn::status_line::tests {

VORN_CASE(vorn::status_line, colour_only_on_a_terminal_without_no_color) {
    struct Row {
        bool terminal;
        std::optional<std::string> no_color;
        bool colour;
    };
    // "0" is listed beside "1" because the value is not read as a switch: whatever is not empty
    // disables colour.
    const Row rows[] = {
        {true, std::nullopt, true}, {true, "", true},  {true, "1", false},
        {true, "0", false},         {false, std::nullopt, false}, {false, "", false},
    };
    for (const auto& row : rows) {
        CHECK_EQ(colour_wanted(row.terminal, row.no_color), row.colour, "terminal ", row.terminal, ", NO_COLOR ",
                 row.no_color.value_or("<unset>"));
    }
}

VORN_CASE(vorn::status_line, tint_wraps_only_when_colour_is_on) {
    CHECK_EQ(tint(Tone::Error, "error:", false), "error:");
    CHECK_EQ(tint(Tone::Error, "error:", true), "\x1b[31merror:\x1b[0m");
    CHECK_EQ(tint(Tone::Warning, "warning:", true), "\x1b[33mwarning:\x1b[0m");
    CHECK_EQ(tint(Tone::Done, "sent", true), "\x1b[32msent\x1b[0m");
}

}  // namespace vorn::status_line::tests
