// Edge cases of the small hook-side rules: worker perches, settings update, export parsing, log relocation,
// and the idle sentinel's in-place rewrite.
#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"
#include "compat/plugin_session_start_compat.hpp"
#include "live/start.hpp"
#include "platform/platform.hpp"
#include "vorn/hook_idle.hpp"
#include "vorn/plugin_session_start.hpp"
#include "vorn/resume.hpp"

namespace vorn::hooks::tests {

using plugin_session_start::compute_settings_update;
using plugin_session_start::parse_vorn;
using resume::is_worker_perch;

// Only what follows the last "-w" decides: "foo-w1-wx" fails on its "x" although "-w1" comes
// earlier. Something must stand before the marker, so "-w12" fails. Leading zeros pass, but the
// sign and the space that common integer parsers accept do not.
VORN_CASE(vorn::resume, worker_rule_uses_last_occurrence) {
    const std::pair<const char*, bool> rows[] = {
        {"foo-w1-wx", false}, {"foo-wx-w2", true}, {"-w12", false}, {"a-w007", true}, {"a-w+1", false}, {"a-w 1", false},
    };
    for (const auto& [id, worker] : rows) CHECK(is_worker_perch(id) == worker, id);
}

// Compares dumped text, not values, because member order is part of the promise: VORN is replaced
// where it stands, LIVE is added at the end of env, and "a", OTHER and "z" keep their places.
VORN_CASE(vorn::plugin_session_start, update_keeps_sibling_order_and_the_users_env) {
    using Json = nlohmann::ordered_json;
    auto settings = Json::parse(R"({"a":1,"env":{"OTHER":"x","VORN":"old"},"z":{"k":[1,2]}})");
    auto updated = compute_settings_update(settings, "X", "X live");
    CHECK(updated.has_value());
    CHECK_EQ(updated->dump(), R"({"a":1,"env":{"OTHER":"x","VORN":"X","LIVE":"X live"},"z":{"k":[1,2]}})");
    CHECK_EQ(settings.dump(), R"({"a":1,"env":{"OTHER":"x","VORN":"old"},"z":{"k":[1,2]}})", "input unchanged");
}

// The last well-formed line wins, with either line ending or none at the end of the text. An
// unterminated quote makes a line not count, so the earlier "/a" stands. Text after the closing
// quote is ignored, and an empty value is a result of its own, distinct from no export at all.
VORN_CASE(vorn::plugin_session_start, parse_vorn_lines) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"export VORN=\"/a\"\r\nexport VORN=\"/b\"\r\n", "/b"},
        {"export VORN=\"/a\"\nexport VORN=\"/unterminated\n", "/a"},
        {" export VORN=\"/indented\"", std::nullopt},
        {"export VORN=\"\" trailing", ""},
        {"export VORN=\"/last\"", "/last"},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : rows) CHECK(parse_vorn(text) == expected, check::show(text));
}

VORN_CASE(live::start, relocation_edge_cases) {
    check::ScratchDir scratch;
    auto empty = scratch.path() / "empty.log";
    CHECK(platform::write_file(empty, "").has_value());
    live::start::relocate_log_file(empty, scratch.path() / "dst", "empty.log");
    // Nothing has created dst so far, so this also shows that the directory is not made for an
    // empty log.
    CHECK(!platform::exists(scratch.path() / "dst"), "an empty log is not relocated");

    auto source = scratch.path() / "agent.log";
    CHECK(platform::write_file(source, "new content").has_value());
    std::filesystem::create_directories(scratch.path() / "dst");
    // The old file has 26 characters and the new content 11, so an overwrite that did not cut the
    // file would leave a visible tail.
    CHECK(platform::write_file(scratch.path() / "dst" / "agent.log", "old content that is longer").has_value());
    live::start::relocate_log_file(source, scratch.path() / "dst", "agent.log");
    CHECK_EQ(*platform::read_file(scratch.path() / "dst" / "agent.log"), "new content");

    // Written again so that the last check does not depend on what the relocation above left in
    // the source.
    CHECK(platform::write_file(source, "keep me").has_value());
    // A regular file where the target directory should be makes the copy fail on each platform
    // without touching permissions.
    CHECK(platform::write_file(scratch.path() / "not-a-dir", "").has_value());
    live::start::relocate_log_file(source, scratch.path() / "not-a-dir", "agent.log");
    CHECK_EQ(*platform::read_file(source), "keep me", "a failed copy never truncates the source");
}

VORN_CASE(vorn::hook_idle, sentinel_rewrite_keeps_creation_time) {
    check::only_on({"linux", "windows"}, "Wine reports the last write as the creation time");
    check::ScratchContext home;
    auto vornery = home.vornery();
    std::filesystem::create_directories(vornery / "alpha");
    std::filesystem::create_directories(vornery / "alpha-psyche");
    // The " " is the session id under test: blank, yet not empty.
    common::types::InfoJson record{"alpha", "s", "m", common::types::PidValue::number(1), " ", common::types::PerchState::Live, {}, {}, {}};
    CHECK(common::types::write_info(vornery / "alpha" / "info.json", record).has_value());
    CHECK(platform::write_file(vornery / "alpha-psyche" / "ready", "").has_value());
    auto sentinel = vornery / "alpha-psyche" / ".more-done";
    // Starts with content so that a size of 0 afterwards can only come from the rewrite, not from
    // a sentinel left untouched.
    CHECK(platform::write_file(sentinel, "stale content").has_value());
    // Has to be read before the rewrite, as it is the value the later comparison rests on.
    auto created = platform::creation_time(sentinel);
    hook_idle::write_more_done_sentinel(home.context(), "alpha");
    CHECK_EQ(std::filesystem::file_size(sentinel), 0u, "a blank session id still counts as present");
    CHECK(platform::creation_time(sentinel) == created, "truncated in place, not recreated");
    home.context().echo_commune = true;
    // The sentinel from the first call must go first; otherwise its presence would say nothing
    // about the second call. The rest of the setup is unchanged, so the guard alone accounts for
    // the different outcome.
    std::filesystem::remove(sentinel);
    hook_idle::write_more_done_sentinel(home.context(), "alpha");
    CHECK(!platform::exists(sentinel), "any non-empty guard value suppresses the sentinel");
}

}  // namespace vorn::hooks::tests
