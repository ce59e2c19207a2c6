/*
 * Pins the exact text that render produces and what the strict reader accepts. The table goes
 * through load_and_delete instead of parse alone, so each row also shows that accepted and refused
 * text alike is removed. The last step covers the other outcome, a file that cannot be read as
 * text and therefore stays.
 */
#include "common/wrapper_state.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"

namespace common::wrapper_state::tests {

VORN_CASE(common::wrapper_state, exact_file_text) {
    CHECK_EQ(render({"abc-123", 42, 1714000000}),
             "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
    CHECK_EQ(render({"x", 0, -5}), "{\n  \"session_uuid\": \"x\",\n  \"gen\": 0,\n  \"last_fresh_launch_epoch\": -5\n}");
}

VORN_CASE(common::wrapper_state, strict_reader_table) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "wrapper-state.json";
    // Each row pairs a file text with whether it must load. Two range rows sit just past the upper
    // limits: 4294967296 is one more than the largest 32-bit gen, and 9223372036854775808 one more
    // than the largest signed 64-bit epoch.
    const std::pair<const char*, bool> rows[] = {
        {R"({"gen": 1, "last_fresh_launch_epoch": 2, "session_uuid": "s"})", true},
        {R"( {"session_uuid": "s", "gen": 1, "last_fresh_launch_epoch": 2, "other": [1]} )", true},
        {R"({"session_uuid": "s", "gen": 1, "gen": 1, "last_fresh_launch_epoch": 2})", false},
        {R"({"session_uuid": "s", "gen": -1, "last_fresh_launch_epoch": 2})", false},
        {R"({"session_uuid": "s", "gen": 4294967296, "last_fresh_launch_epoch": 2})", false},
        {R"({"session_uuid": "s", "gen": 1.0, "last_fresh_launch_epoch": 2})", false},
        {R"({"session_uuid": 5, "gen": 1, "last_fresh_launch_epoch": 2})", false},
        {R"({"session_uuid": "s", "gen": 1})", false},
        {R"({"session_uuid": "s", "gen": 1, "last_fresh_launch_epoch": 9223372036854775808})", false},
        {R"([1, 2, 3])", false},
        {R"({"session_uuid": "s", "gen": 1, "last_fresh_launch_epoch": 2} x)", false},
    };
    for (const auto& [text, ok] : rows) {
        CHECK(platform::write_file(path, text).has_value());
        auto loaded = load_and_delete(path);
        CHECK(loaded.has_value() == ok, text);
        // Accepted rows must all carry s, 1 and 2, since this one expected record serves them all.
        if (ok) CHECK(*loaded == (WrapperHandoffState{"s", 1, 2}), text);
        CHECK(!platform::exists(path), "the file is removed once read: ", text);
    }
    CHECK(platform::write_file(path, "\xff").has_value());
    CHECK(!load_and_delete(path).has_value());
    CHECK(platform::exists(path), "an unreadable (non-UTF-8) file is left alone");
}

}  // namespace common::wrapper_state::tests
