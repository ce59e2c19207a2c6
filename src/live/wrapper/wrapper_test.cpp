/*
 * Pins exact results: the passive-context block byte for byte, the escapes of quoted text, and the
 * arithmetic of the one-shot pulse.
 */
#include "live/wrapper/wrapper.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/text.hpp"
#include "compat/new_alarm_compat.hpp"
#include "vorn/new_alarm.hpp"

namespace live::wrapper::tests {

VORN_CASE(live::wrapper, passive_context_exact_bytes) {
    check::ScratchHome scratch;
    auto now = vorn::new_alarm::now_secs();
    auto path = vorn::new_alarm::pulse_file("alpha");
    // The past entry stands between two future ones, so dropping it must leave their order intact;
    // the quotes around q show that messages are escaped.
    vorn::new_alarm::write_back(path, {{now + 100, "a"}, {now - 1, "gone"}, {now + 200, "b \"q\""}});
    auto block = build_passive_context(WrapperContext::make("alpha"));
    CHECK_EQ(block, "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " + std::to_string(now + 100) +
                        ": \"a\"\n  epoch " + std::to_string(now + 200) + ": \"b \\\"q\\\"\"\nFile path: " +
                        path.string() + "\n[/PASSIVE_CONTEXT]\n");
    CHECK(block.starts_with("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n") && block.ends_with("\n[/PASSIVE_CONTEXT]\n"));
}

VORN_CASE(live::wrapper, debug_quote_escapes) {
    using namespace std::string_literals;
    // Control, combining and format characters without a short escape become their hexadecimal
    // code point without leading zeros, while accented and CJK letters stay as they are. The s
    // suffix keeps the embedded null from ending its input early.
    const std::pair<std::string, std::string> rows[] = {
        {"plain it's", "\"plain it's\""},
        {"q\"b\\s", "\"q\\\"b\\\\s\""},
        {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
        {"nul\0end"s, "\"nul\\0end\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"e\u0301", "\"e\\u{301}\""},       // combining acute accent
        {"zw\u200b", "\"zw\\u{200b}\""},    // zero-width space (format)
        {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
        {"c1\u0085", "\"c1\\u{85}\""},
    };
    for (const auto& [input, expected] : rows) CHECK_EQ(common::text::debug_quote(input), expected);
}

VORN_CASE(live::wrapper, short_pulse_override_is_floored) {
    using namespace std::chrono_literals;
    // 900 s less 600 s leaves 300 s, above the floor.
    static_assert(short_pulse_override(10min) == 5min);
    // 900 s less 1200 s is -300 s, which the floor replaces.
    static_assert(short_pulse_override(20min) == 60s);
}

}  // namespace live::wrapper::tests
