/*
 * Pins down the alarm functions at their edges: exact error texts, local times around daylight
 * saving changes, damaged pulse files, exact output bytes and failed deliveries. Tables drive the
 * parsing cases, where an empty optional marks a spec that must be refused. The file cases write a
 * pulse file and read it back through the loader or as raw text, while the firing cases look at
 * both the returned entries and the spool. Environment changes and output capture affect more than
 * the call under test, so they are set up before it and undone or guarded within the case.
 */
#include "vorn/new_alarm.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "common/vornery.hpp"
#include "compat/new_alarm_compat.hpp"
#include "compat/spool_compat.hpp"

namespace vorn::new_alarm::tests {

VORN_CASE(vorn::new_alarm, time_spec_table) {
    struct Row {
        const char* time_spec;
        // Decides which branch of the loop checks the row: with a value, error is ignored; without
        // one, error must match to the byte.
        std::optional<std::int64_t> offset;  // relative to now, for successes
        const char* error;                   // exact text, for refusals
    };
    // Minutes are not limited to 59: "+1h90m" is 3600 + 5400 = 9000. After the leading plus the
    // number may carry its own sign, so "+-5m" lies 300 seconds in the past. The last two rows
    // hold numbers that fit 64 bits but overflow once turned into seconds: 2562047788015216 * 3600
    // is 9223372036854777600, which is 1793 above the maximum.
    const Row rows[] = {
        {"+0m", 0, nullptr},
        {"+-5m", -300, nullptr},
        {"+90m", 5400, nullptr},
        {"+1h90m", 9000, nullptr},
        {"+2h", 7200, nullptr},
        {"++5m", 300, nullptr},
        {"bad", {}, "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)"},
        {"+xyz", {}, "unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm"},
        {"+", {}, "unrecognized time spec '+': expected +Nm, +Nh, or +NhMm"},
        {"+m", {}, "invalid minutes in 'm'"},
        {"+h", {}, "invalid hours in 'h'"},
        {"+1h30", {}, "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm"},
        {"+30s", {}, "unrecognized time spec '+30s': expected +Nm, +Nh, or +NhMm"},
        {"+2d", {}, "unrecognized time spec '+2d': expected +Nm, +Nh, or +NhMm"},
        {"+1hxm", {}, "invalid minutes in '1hxm'"},
        {"+ 5m", {}, "invalid minutes in ' 5m'"},
        {" +5m", {}, "unrecognized time spec ' +5m': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)"},
        {"+99999999999999999999m", {}, "invalid minutes in '99999999999999999999m'"},
        {"+9223372036854775807m", {}, "time offset out of range in '+9223372036854775807m'"},
        {"+2562047788015216h", {}, "time offset out of range in '+2562047788015216h'"},
    };
    for (const auto& row : rows) {
        auto before = now_secs();
        auto got = parse_time_spec(row.time_spec);
        auto after = now_secs();
        if (row.offset) {
            CHECK(got.has_value(), row.time_spec, ": ", got.error());
            CHECK(*got >= before + *row.offset && *got <= after + *row.offset, row.time_spec, " gave ", *got);
        } else {
            CHECK(!got.has_value(), row.time_spec, " should be refused");
            CHECK_EQ(got.error(), row.error, row.time_spec);
        }
    }
}

VORN_CASE(vorn::new_alarm, absolute_time_specs_under_fixed_zones) {
    check::only_on({"linux"}, "needs a zone with daylight saving chosen through TZ; Windows' C runtime has no zone "
                              "database (and under Wine applies no daylight rules from TZ)");
    // TZ belongs to the whole process, so the lock and the snapshot must both be in place before
    // it is changed.
    check::EnvLock lock;
    check::EnvSnapshot snapshot{"TZ"};
    platform::env_set("TZ", "America/Los_Angeles");
    struct Row {
        const char* time_spec;
        std::optional<std::int64_t> epoch;
    };
    // The first five rows are one instant written differently; the fraction .987 is dropped, not
    // rounded up. Without an offset the zone applies: 15:30 PDT is 22:30 UTC, hence 1774798200 +
    // 25200 = 1774823400. A local time that the clock change skips or repeats has no single epoch
    // and is refused, as are impossible dates, one-digit fields and trailing spaces.
    const Row rows[] = {
        {"2026-03-29T15:30:00Z", 1774798200},
        {"2026-03-29t15:30:00z", 1774798200},
        {"2026-03-29 15:30:00.987Z", 1774798200},
        {"2026-03-29T08:30:00-07:00", 1774798200},
        {"2026-03-29T17:30:00+02:00", 1774798200},
        {"2026-03-29T15:30:00", 1774823400},   // PDT, -7 h
        {"2026-01-10T12:00:00", 1768075200},   // PST, -8 h
        {"2026-03-08T02:30:00", std::nullopt},  // skipped hour
        {"2026-11-01T01:30:00", std::nullopt},  // repeated hour
        {"2026-02-30T10:00:00", std::nullopt},
        {"2026-3-29T15:30:00", std::nullopt},
        {"2026-03-29T15:30:00+7:00", std::nullopt},
        {"2026-03-29T15:30:00 ", std::nullopt},
    };
    for (const auto& row : rows) {
        auto got = parse_time_spec(row.time_spec);
        if (row.epoch) {
            CHECK(got.has_value(), row.time_spec, ": ", got.error());
            CHECK_EQ(*got, *row.epoch, row.time_spec);
        } else {
            CHECK(!got.has_value(), row.time_spec, " should be refused, gave ", got.value_or(0));
        }
    }
    // The skipped and the repeated hour share one error text, although no instant fits the first
    // and two fit the second.
    CHECK_EQ(parse_time_spec("2026-03-08T02:30:00").error(), "ambiguous local datetime '2026-03-08T02:30:00'");
    CHECK_EQ(parse_time_spec("2026-11-01T01:30:00").error(), "ambiguous local datetime '2026-11-01T01:30:00'");
    platform::env_set("TZ", "UTC0");
    // The same spec now gives the value of its Z form, 25200 less than under Los Angeles, so the
    // parser must follow a TZ changed while the process runs.
    CHECK_EQ(parse_time_spec("2026-03-29T15:30:00").value_or(0), 1774798200);
}

VORN_CASE(vorn::new_alarm, mangled_body_table) {
    // The near misses mark the limits: a drive path without a telling word passes, as do
    // backslashes and an upper-case "/C/". Leading whitespace is skipped before the test,
    // including the ideographic space U+3000.
    const std::pair<const char*, bool> rows[] = {
        {"C:/Users/me/notes", false}, {"/e/stuff", false},       {"/C/Users", false},     {"ab", false},
        {"  C:/Program Files/Git/x", true}, {"c:/x/CLAUDE.md/y", true}, {"c:/x/Claude", true}, {"C:\\Program Files\\Git\\zoq", false},
        {"/mingw32/bin", true},       {"/d/work", true},         {"\u3000/usr/bin", true}, {"", false},
    };
    for (const auto& [body, mangled] : rows) CHECK(is_msys_mangled(body) == mangled, check::show(body));
}

VORN_CASE(vorn::new_alarm, resolve_body_sources_and_errors) {
    check::ScratchDir scratch;
    auto file = [&](const char* name, const char* text) {
        auto path = scratch.path() / name;
        CHECK(platform::write_file(path, text).has_value());
        return path;
    };
    // Trailing carriage returns and line feeds are all removed, not just one line break.
    CHECK_EQ(resolve_body({"  ", ""}, file("a.txt", "body\r\n\n")).value_or("<err>"), "body", "blank words fall through");
    // Only line breaks are stripped, so a body of three spaces survives and does not count as
    // empty.
    CHECK_EQ(resolve_body({}, file("b.txt", "   ")).value_or("<err>"), "   ");
    auto breaks = file("c.txt", "\r\n\n");
    // The emptiness test comes after the stripping: this file has three bytes, but none are left.
    CHECK_EQ(resolve_body({}, breaks).error(), "NEW-ALARM-INVALID: message file " + breaks.string() + " is empty");
    auto missing = scratch.path() / "missing.txt";
    // The system's own text for a missing file ("No such file or directory" on Linux).
    const auto why = platform::read_file(missing).error().reason;
    CHECK_EQ(resolve_body({}, missing).error(),
             "NEW-ALARM-INVALID: cannot read message file " + missing.string() + ": " + why);
    CHECK(!resolve_body({}, file("d.txt", "\xff\xfe")).has_value(), "non-UTF-8 file is refused");
}

VORN_CASE(vorn::new_alarm, pulse_file_reader_skips_bad_elements) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "p.json";
    // Two of the seven elements survive. An unknown member does no harm and a negative epoch is
    // valid, but a fraction, a string, a missing epoch or 18446744073709551615, which exceeds a
    // signed 64-bit integer, drops that element alone.
    CHECK(platform::write_file(path, R"( [{"epoch": 1.5, "message": "x"}, {"epoch": 5, "message": "y", "extra": 1}, 7,
        {"epoch": "9", "message": "s"}, {"epoch": 18446744073709551615, "message": "big"}, {"message": "no epoch"},
        {"epoch": -3, "message": "neg"}] )").has_value());
    auto loaded = load_with_mtime(path);
    std::vector<PulseEntry> expected{{5, "y"}, {-3, "neg"}};
    CHECK(loaded.entries == expected);
    CHECK(loaded.mtime.has_value());
    // Here the document as a whole is unusable: wrong root, cut short, trailing text, invalid
    // UTF-8. No entries come back, yet the mtime is set because the file exists.
    for (const char* bad : {"{}", "[1,2", "[] x", "\xff"}) {
        CHECK(platform::write_file(path, bad).has_value());
        auto l = load_with_mtime(path);
        CHECK(l.entries.empty() && l.mtime.has_value(), check::show(bad));
    }
}

VORN_CASE(vorn::new_alarm, write_back_exact_bytes) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "alpha.json";
    write_back(path, {{1700000000, "first"}, {1700000100, "se\"c\nond \u00e9"}});
    CHECK_EQ(*platform::read_file(path),
             "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n    \"epoch\": 1700000100,\n"
             "    \"message\": \"se\\\"c\\nond \u00e9\"\n  }\n]");
    CHECK(!platform::exists(scratch.path() / "alpha.json.tmp"));
}

VORN_CASE(vorn::new_alarm, entry_due_now_fires_and_is_not_next) {
    check::ScratchHome scratch;
    auto now = now_secs();
    std::vector<PulseEntry> entries{{now, "due now"}};
    auto next = next_pulse_epoch(entries);
    // The two functions must split time at the same point: an epoch equal to now is due, so it
    // fires below and is not reported as the next pulse.
    CHECK(!next.has_value() || *next != now, "an entry due now is not in the future");
    auto result = fire_expired_inline(entries, "alpha");
    CHECK_EQ(result.fired, 1u);
    CHECK(result.remaining.empty());
    auto spooled = common::spool::peek_all("alpha", common::vornery::vornery_dir());
    CHECK(spooled && spooled->size() == 1 && (*spooled)[0].body.ends_with("): due now"));
}

VORN_CASE(vorn::new_alarm, failed_spool_write_reports_and_keeps_the_entry) {
    check::ScratchHome scratch;
    // A plain file where the perch directory should be makes the spool write fail.
    CHECK(platform::write_file(common::vornery::vornery_dir() / "blocked", "").has_value());
    std::string captured;
    auto* previous = platform::set_thread_capture(&captured);
    auto later = now_secs() + 600;
    auto result = fire_expired_inline({{1, "kept"}, {later, "later"}}, "blocked");
    // The capture points at a local string, so the previous target is put back right after the
    // call, before a check can end the case.
    platform::set_thread_capture(previous);
    CHECK_EQ(result.fired, 0u, "an alarm that did not reach the spool has not fired");
    std::vector<PulseEntry> expected{{1, "kept"}, {later, "later"}};
    CHECK(result.remaining == expected, "the failed alarm stays, in its place");
    CHECK(captured.starts_with("[FIRE-ERROR] spool write failed for blocked: "), captured);
    CHECK(captured.ends_with("; kept for the next attempt\n"), captured);
}

VORN_CASE(vorn::new_alarm, pulse_file_with_byte_order_mark_is_malformed) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "bom.json";
    // The JSON after the three mark bytes is valid, so nothing but the mark can cause the refusal.
    CHECK(platform::write_file(path, "\xEF\xBB\xBF[{\"epoch\": 5, \"message\": \"y\"}]").has_value());
    auto loaded = load_with_mtime(path);
    CHECK(loaded.entries.empty(), "a byte-order mark is a stray byte like any other");
    CHECK(loaded.mtime.has_value());
}

VORN_CASE(vorn::new_alarm, unrenderable_entries_leave_the_pulse_file_as_it_was) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "alpha.json";
    write_back(path, {{1700000000, "pending"}});
    auto before = platform::read_file(path);
    CHECK(before.has_value());
    // The literal is split because a hex escape takes every hex digit that follows, and the b of
    // "body" is one. One bad entry blocks the whole write, so the valid one beside it is not
    // written either.
    write_back(path, {{1700000000, "pending"}, {1700000100, "bad\xff" "body"}});
    CHECK_EQ(platform::read_file(path).value_or("<unreadable>"), *before);
    // Were the result "[]", a caller writing it out would wipe the pending alarms.
    CHECK(render_pulses({{1, "bad\xff"}}) != "[]", "a failed render must not look like an empty list");
}

}  // namespace vorn::new_alarm::tests
