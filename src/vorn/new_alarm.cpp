/*
 * Turns the time and text given for an alarm into a due epoch second and a message body, and reads
 * stored alarms back to find the next one. A specification starting with "+" is added to `now`;
 * any other is tried as a date-time with an offset, then as local wall-clock time. Refused input
 * comes back as an error of kind Usage, while an alarm file that does not load just yields no
 * entries. No state is kept here between calls.
 */
#include "vorn/new_alarm.hpp"

#include <algorithm>
#include <array>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/vornery.hpp"

namespace vorn::new_alarm {
namespace {

using Expected = platform::Result<std::int64_t>;

// A refused time specification or body: the caller asked for something that cannot be stored.
std::unexpected<platform::Error> refused(std::string message) {
    return std::unexpected(platform::Error{std::move(message), platform::ErrorKind::Usage});
}

// Optional single sign, then one or more ASCII digits, within signed 64 bits.
std::optional<std::int64_t> parse_number(std::string_view text) {
    // The sign is handled apart from the digits, so that the magnitude can be gathered unsigned
    // and reach 2^63, which only the negative side may use.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Leaves room for the worst next digit: at the limit of 1844674407370955160, times ten
        // plus 9 is 18446744073709551609, which still fits in 64 bits. The signed range is checked
        // after the loop.
        if (magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMaxMagnitude + 1) return std::nullopt;
        // INT64_MIN is returned directly because its magnitude does not fit in a signed 64-bit
        // value and so cannot be converted and then negated.
        return magnitude == kMaxMagnitude + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMaxMagnitude) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// hours*3600 + minutes*60 + base, refusing anything outside signed 64 bits.
std::optional<std::int64_t> checked_offset(std::int64_t base, std::int64_t hours, std::int64_t minutes) {
    std::int64_t h = 0, m = 0, sum = 0, out = 0;
    // The intermediate results are checked too, since signed overflow is undefined behaviour. The
    // sum of hours and minutes must fit by itself, even if a negative base would bring the total
    // back into range.
    if (__builtin_mul_overflow(hours, std::int64_t{3600}, &h) || __builtin_mul_overflow(minutes, std::int64_t{60}, &m) ||
        __builtin_add_overflow(h, m, &sum) || __builtin_add_overflow(base, sum, &out)) {
        return std::nullopt;
    }
    return out;
}

// Needs a specification that starts with "+", which due_time has checked. With now = 1000,
// "+1h30m" gives 1000 + 3600 + 1800 = 6400. The numbers may carry their own sign, so "+1h-30m" is
// half an hour ahead and "+-5m" lies in the past.
Expected parse_relative(std::string_view time_spec, std::int64_t now) {
    std::string rest(time_spec.substr(1));
    std::int64_t hours = 0, minutes = 0;
    // The first "h" splits the text. Without one the whole rest must be minutes, so a bare "+30"
    // is refused for lack of a unit.
    if (auto h = rest.find('h'); h != std::string::npos) {
        auto parsed_hours = parse_number(std::string_view(rest).substr(0, h));
        if (!parsed_hours) return refused("invalid hours in '" + rest + "'");
        hours = *parsed_hours;
        auto tail = std::string_view(rest).substr(h + 1);
        // Minutes after the hours are optional, but when present they must end in "m": "+2h"
        // passes, "+2h15" does not. The "m" is cut off before parsing, so "+2hm" fails on an empty
        // number.
        if (!tail.empty()) {
            if (time_spec.back() != 'm') {
                return refused("unrecognized time spec '" + rest + "': expected +Nm, +Nh, or +NhMm");
            }
            auto parsed_minutes = parse_number(tail.substr(0, tail.size() - 1));
            if (!parsed_minutes) return refused("invalid minutes in '" + rest + "'");
            minutes = *parsed_minutes;
        }
    } else if (!rest.empty() && rest.back() == 'm') {
        auto parsed_minutes = parse_number(std::string_view(rest).substr(0, rest.size() - 1));
        if (!parsed_minutes) return refused("invalid minutes in '" + rest + "'");
        minutes = *parsed_minutes;
    } else {
        return refused("unrecognized time spec '+" + rest + "': expected +Nm, +Nh, or +NhMm");
    }
    auto due = checked_offset(now, hours, minutes);
    if (!due) return refused("time offset out of range in '" + std::string(time_spec) + "'");
    return *due;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, which puts the leap day at the end of the year; January and
    // February therefore belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe
    // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Rounds down for negative years, where plain division would round towards zero. January of
    // year 0000 gives y = -1, hence era -1 and yoe 399, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 2000 is a leap year, 1900 is not.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, because it indexes the table unchecked.
unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at `pos`.
std::optional<unsigned> digits(std::string_view s, std::size_t pos, std::size_t width) {
    // A field running past the end counts as missing, so callers can ask for fixed positions
    // without checking the length first.
    if (pos + width > s.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return value;
}

// `seconds` becomes a real instant only once a zone offset has been subtracted from it.
struct WallClock {
    std::int64_t seconds;  // the fields read as if they were UTC
    std::size_t end;       // index after the seconds field
};

// "YYYY-MM-DDTHH:MM:SS", fields range-checked; `rfc3339` also accepts "t" or a blank before the time.
std::optional<WallClock> parse_wall_clock(std::string_view s, bool rfc3339) {
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Must follow the check of the fields: the seconds at 17 and 18 being present proves that
    // there are at least 19 characters, so these indexes are in range.
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    char sep = s[10];
    if (!(sep == 'T' || (rfc3339 && (sep == 't' || sep == ' ')))) return std::nullopt;
    // The month is tested before days_in_month is called, which relies on it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    // RFC 3339 allows a leap second (:60); it counts as the second before it.
    unsigned max_second = rfc3339 ? 60 : 59;
    if (*hour > 23 || *minute > 59 || *second > max_second) return std::nullopt;
    std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                        std::min(*second, 59u);
    // Text after the seconds is not looked at here; each caller deals with it in its own way.
    return WallClock{secs, 19};
}

// Returns nothing when the offset is missing, which lets parse_absolute go on to try the text as
// local time.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    auto wall = parse_wall_clock(s, true);
    if (!wall) return std::nullopt;
    std::size_t pos = wall->end;
    // A fraction needs at least one digit and is then dropped, so 15:30:00.9 counts as 15:30:00.
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
        // The order matters: `om` being present proves that the text reaches past pos + 3, so the
        // colon can be read.
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Local time is UTC plus the offset, so it is taken away: 15:30:00+02:00 is 13:30:00 UTC.
    return wall->seconds - offset;
}

// The instants whose local time shows this wall clock: try the zone's offsets a day either side and keep the
// ones that round-trip. One instant is an answer; none (skipped hour) or two (repeated hour) are not.
std::vector<std::int64_t> local_instants(std::int64_t wall) {
    std::vector<std::int64_t> found;
    // When clocks go from +1 h to +2 h at 01:00 UTC, 02:30 yields the candidates 01:30 and 00:30
    // UTC, and neither round-trips. On the way back both do. On an ordinary day the probes agree
    // and the duplicates are dropped.
    for (std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
        std::int64_t instant = wall - platform::local_offset_at(probe);
        if (platform::local_offset_at(instant) != wall - instant) continue;
        if (std::find(found.begin(), found.end(), instant) == found.end()) found.push_back(instant);
    }
    return found;
}

Expected parse_absolute(std::string_view time_spec) {
    if (auto instant = parse_rfc3339(time_spec)) return *instant;
    // The length test is what rules out trailing text. This form also takes only a capital "T" and
    // no :60 second.
    if (time_spec.size() == 19) {
        if (auto wall = parse_wall_clock(time_spec, false)) {
            auto instants = local_instants(wall->seconds);
            // A skipped hour (no instant) and a repeated one (two) both end in the refusal below.
            if (instants.size() == 1) return instants.front();
            return refused("ambiguous local datetime '" + std::string(time_spec) + "'");
        }
    }
    return refused("unrecognized time spec '" + std::string(time_spec) +
                           "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)");
}

}  // namespace

// The result is not compared with `now`, so a moment already past is returned like any other.
platform::Result<std::int64_t> due_time(std::string_view time_spec, std::int64_t now) {
    if (time_spec.starts_with("+")) return parse_relative(time_spec, now);
    return parse_absolute(time_spec);
}

platform::Result<std::string> alarm_body(const std::vector<std::string>& words,
                                         const std::optional<std::filesystem::path>& message_file) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += words[i];
    }
    // Checked before anything else: stray bytes are no white space, and such a body could never be stored.
    if (!platform::is_valid_utf8(joined)) {
        return refused("NEW-ALARM-INVALID: the message body is not valid UTF-8");
    }
    // Words are returned as joined, without trimming. Words of nothing but white space fall
    // through to the next source.
    if (common::text::has_non_whitespace(joined)) return joined;

    if (message_file) {
        // Once a message file is named, failing to read it or finding it empty is an error;
        // standard input is not tried instead.
        auto text = platform::read_text(*message_file);
        if (!text) {
            return refused("NEW-ALARM-INVALID: cannot read message file " + message_file->string() + ": " +
                                   text.error().reason_or_message());
        }
        auto body = common::text::trim_line_breaks_end(*text);
        if (body.empty()) return refused("NEW-ALARM-INVALID: message file " + message_file->string() + " is empty");
        return std::string(body);
    }

    auto input = platform::read_stdin();
    if (!input) return refused("NEW-ALARM-INVALID: stdin read failed: " + input.error().reason_or_message());
    auto body = common::text::trim_line_breaks_end(*input);
    if (body.empty()) {
        return refused(
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.");
    }
    return std::string(body);
}

bool is_msys_mangled(std::string_view body) {
    auto s = common::text::trim_start(body);
    // Guards the three indexes below.
    if (s.size() < 3) return false;
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A drive path alone is not enough: it must go on with the Git folder, matched by exact case,
    // or contain one of the fragments in any case. "C:/tools/Claude/x" matches, "C:/tools/x" does
    // not.
    if (is_letter(s[0]) && s[1] == ':' && s[2] == '/') {
        auto remainder = s.substr(3);
        if (remainder.starts_with("Program Files/Git/")) return true;
        std::string lower(remainder);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (const char* fragment : {"zoq-", "/kiv:", "/claude"}) {
            if (lower.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    // Each root ends in a slash, so "/c/work" matches but "/clear" does not.
    for (const char* root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
        if (s.starts_with(root)) return true;
    }
    return false;
}

std::string firing_text(std::int64_t fired_at, std::string_view message) {
    return "TIMED PULSE (" + platform::format_local(fired_at, "%Y-%m-%dT%H:%M:%S%:z") + "): " + std::string(message);
}

std::filesystem::path pulse_file(const std::string& id) { return pulse_file_in(common::vornery::pulses_dir(), id); }

std::filesystem::path pulse_file_in(const std::filesystem::path& pulses, const std::string& id) {
    return pulses / (id + ".json");
}

LoadedPulses load_with_mtime(const std::filesystem::path& path) {
    LoadedPulses loaded;
    if (!platform::exists(path)) return loaded;
    // The time is taken before the content. If the file changes in between, new entries carry the
    // older time, which a later comparison can notice; the reverse order could pair old entries
    // with the new time.
    loaded.mtime = platform::modification_time(path);
    if (auto parsed = pulse_store::load(path)) loaded.entries = std::move(parsed->entries);
    return loaded;
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
    // A clock before 1970 is taken as 1970, not a reason to end a waiting loop.
    auto now = common::clock::epoch_secs().value_or(0);
    std::optional<std::int64_t> next;
    for (const auto& e : entries) {
        // Entries need no order, and one due exactly now is left out: with now = 100, the epochs
        // 90, 100, 130 and 120 give 120.
        if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
    }
    return next;
}

}  // namespace vorn::new_alarm
