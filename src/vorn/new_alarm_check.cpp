/*
 * Exercises the alarm functions from text input to delivery: spotting bodies mangled by a shell's
 * path conversion, choosing where a body comes from, turning a time spec into epoch seconds, and
 * storing, firing and draining pulse entries. Due entries go to a perch's spool; the others go
 * back to the caller or into the pulse file. Cases that build entries from the clock derive the
 * expected result from the same reading. Cases that spool use a unique id and remove its traces
 * before checking the outcome.
 */
#include "vorn/new_alarm.hpp"

#include <system_error>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "common/vornery.hpp"
#include "compat/new_alarm_compat.hpp"
#include "compat/spool_compat.hpp"

namespace vorn::new_alarm::tests {
namespace {

void check_mangled(std::initializer_list<const char*> bodies, bool expected) {
    // The body is part of the failure message because several bodies share this one CHECK.
    for (const char* body : bodies) CHECK(is_msys_mangled(body) == expected, "is_msys_mangled(", body, ")");
}

// parse_time_spec(time_spec) lies within [before + offset, after + offset].
void check_relative(const char* time_spec, std::int64_t offset) {
    // The parser takes its own clock reading somewhere between these two. If the clock ticks from
    // 100 to 101 meanwhile, "+30m" may give 1900 or 1901, and both must pass.
    auto before = now_secs();
    auto due = parse_time_spec(time_spec);
    auto after = now_secs();
    CHECK(due.has_value(), time_spec, ": ", due.error());
    CHECK(*due >= before + offset && *due <= after + offset, time_spec, " gave ", *due);
}

}  // namespace

VORN_CASE(vorn::new_alarm, rejects_program_files_git_prefix) {
    // MSYS turns an argument with a leading slash into a path below the Git installation, so a
    // typed "/zoq-plan-phase 19" arrives as the first body. The drive letter must not matter.
    check_mangled({"C:/Program Files/Git/zoq-plan-phase 19", "D:/Program Files/Git/foo"}, true);
}

VORN_CASE(vorn::new_alarm, rejects_drive_rooted_with_slash_command_fragment) {
    // Neither path lies below a Git installation, so the command word after the drive root has to
    // give it away.
    check_mangled({"C:/Users/me/zoq-audit-uat", "C:/tmp/kiv:live-foo"}, true);
}

VORN_CASE(vorn::new_alarm, rejects_msys_virtual_roots) {
    check_mangled({"/usr/local/bin/foo", "/mingw64/bin/bar", "/c/Users/x"}, true);
}

VORN_CASE(vorn::new_alarm, accepts_normal_reminder_text) {
    // Slash commands that arrive unconverted must pass, so a leading slash alone is no ground for
    // refusal.
    check_mangled({"Check if CI pipeline finished", "Review PR #42 before EOD", "/zoq-plan-phase 19 --research",
                   "//zoq-plan-phase 19"},
                  false);
}

VORN_CASE(vorn::new_alarm, resolve_body_prefers_positional_over_file) {
    // The file does not exist: reading it would be an error, so a body proves it was never read.
    auto body = resolve_body({"hello", "world"}, std::filesystem::path("/nonexistent/vorn/never-read.txt"));
    CHECK(body.has_value(), body.error());
    // The words are joined with a single space.
    CHECK_EQ(*body, "hello world");
}

VORN_CASE(vorn::new_alarm, resolve_body_uses_file_when_positional_empty) {
    auto path = platform::temp_dir() / "new_alarm_test_body.txt";
    auto written = platform::write_file(path, "from file\n");
    CHECK(written.has_value(), written.error().message);
    auto body = resolve_body({}, path);
    CHECK(body.has_value(), body.error());
    // The line break that ended the file is not part of the body.
    CHECK_EQ(*body, "from file");
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot fail the case.
    std::filesystem::remove(path, ec);
}

VORN_CASE(vorn::new_alarm, parse_time_spec_relative_minutes) { check_relative("+30m", 1800); }

VORN_CASE(vorn::new_alarm, parse_time_spec_relative_hours_minutes) { check_relative("+1h30m", 5400); }

VORN_CASE(vorn::new_alarm, parse_time_spec_bad_returns_err) {
    CHECK(!parse_time_spec("bad").has_value());
    CHECK(!parse_time_spec("+xyz").has_value());
}

VORN_CASE(vorn::new_alarm, load_with_mtime_missing_file_returns_empty) {
    check::ScratchDir scratch;
    auto loaded = load_with_mtime(scratch.path() / "does_not_exist.json");
    CHECK(loaded.entries.empty());
    // The empty mtime is what tells a missing file from one that exists but yields no entries.
    CHECK(!loaded.mtime.has_value());
}

VORN_CASE(vorn::new_alarm, write_back_empty_vec_writes_bracket_pair) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "empty.json";
    write_back(path, {});
    auto text = platform::read_file(path);
    CHECK(text.has_value(), text.error().message);
    CHECK_EQ(*text, "[]");
}

VORN_CASE(vorn::new_alarm, write_back_roundtrips_via_load_with_mtime) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "roundtrip.json";
    std::vector<PulseEntry> entries{{1700000000, "first"}, {1700000100, "second"}};
    write_back(path, entries);
    auto loaded = load_with_mtime(path);
    CHECK(loaded.entries == entries);
    CHECK(loaded.mtime.has_value());
}

VORN_CASE(vorn::new_alarm, fire_expired_inline_splits_by_deadline) {
    check::EnvLock lock;
    auto id = check::run_unique_id("new-alarm-fire-test");
    auto now = now_secs();
    auto result = fire_expired_inline({{now - 60, "past"}, {now + 3600, "future"}}, id);
    // The spool has to be read before its traces are removed, and the removal comes ahead of the
    // checks so that a failing one cannot skip it.
    auto spooled = common::spool::peek_all(id, common::vornery::vornery_dir());
    check::remove_perch_traces(id);
    CHECK_EQ(result.fired, 1u);
    std::vector<PulseEntry> expected{{now + 3600, "future"}};
    CHECK(result.remaining == expected);
    CHECK(spooled.has_value(), spooled.error().message);
    CHECK_EQ(spooled->size(), 1u);
    const auto& message = spooled->front();
    CHECK_EQ(message.from_id, id);
    // Only the two ends of the body are compared; the text inside the parentheses is left open.
    CHECK(message.body.starts_with("TIMED PULSE (") && message.body.ends_with("): past"), message.body);
}

VORN_CASE(vorn::new_alarm, drain_due_into_cache_fires_and_persists_remaining) {
    check::EnvLock lock;
    check::ScratchDir scratch;
    auto id = check::run_unique_id("new-alarm-drain-test");
    auto path = scratch.path() / "cache_drain.json";
    auto now = now_secs();
    std::vector<PulseEntry> cache{{now - 5, "fire-me"}, {now + 7200, "stay"}};
    // The cache is changed in place: the entry 5 seconds overdue leaves it, and the one two hours
    // ahead stays both here and in the file.
    drain_due_into_cache(cache, id, path);
    check::remove_perch_traces(id);
    std::vector<PulseEntry> expected{{now + 7200, "stay"}};
    CHECK(cache == expected);
    auto text = platform::read_file(path);
    CHECK(text.has_value(), text.error().message);
    CHECK(text->find("stay") != std::string::npos, *text);
    CHECK(text->find("fire-me") == std::string::npos, *text);
}

VORN_CASE(vorn::new_alarm, drain_due_into_cache_empty_is_noop) {
    check::EnvLock lock;
    check::ScratchDir scratch;
    auto path = scratch.path() / "noop.json";
    std::vector<PulseEntry> cache;
    drain_due_into_cache(cache, "nobody", path);
    CHECK(cache.empty());
    CHECK(!std::filesystem::exists(path), "an empty cache must not create the pulse file");
}

VORN_CASE(vorn::new_alarm, next_pulse_epoch_returns_minimum_future) {
    auto now = now_secs();
    // The past entry is passed over although it is the smallest; of now + 500 and now + 9999 the
    // smaller wins.
    auto next = next_pulse_epoch({{now - 10, "past"}, {now + 500, "soon"}, {now + 9999, "later"}});
    CHECK(next.has_value());
    // A second may tick between our reading and the function's; "soon" is still the answer.
    CHECK_EQ(*next, now + 500);
}

VORN_CASE(vorn::new_alarm, next_pulse_epoch_none_when_all_expired) {
    auto now = now_secs();
    CHECK(!next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}).has_value());
    CHECK(!next_pulse_epoch({}).has_value());
}

}  // namespace vorn::new_alarm::tests
