/*
 * Collects what is known about a perch and lays out many perches as aligned text lines. gather
 * does the file, process and network look-ups; the text functions work from its PerchFacts and a
 * `now` passed in. For pending messages and alarms, an empty optional means the source could not
 * be read and shows as "?", while a source that does not exist counts as none. table turns each
 * fact into a Cell that carries its own width, measures the columns in one pass and pads them in a
 * second.
 */
#include "vorn/status.hpp"

#include <algorithm>
#include <chrono>

#include "common/registry.hpp"
#include "common/text.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn::status {
namespace {

using namespace std::chrono_literals;

// A listener on the loopback interface answers at once or not at all; this only bounds a stalled one.
constexpr auto kProbeTimeout = 300ms;
constexpr std::size_t kSessionChars = 8;
constexpr std::size_t kModeChars = 10;
constexpr std::int64_t kDay = 24 * 60 * 60;

// Text as it may be shown: characters that do not print become '?', and text longer than `max` characters is cut
// to max - 1 and ends with "…". Also returns its width in columns.
struct Cell {
    std::string text;
    // Counted in characters, not bytes: "…" is three bytes in UTF-8 but one column, and padding by
    // bytes would shift the columns after it.
    std::size_t width = 0;
};
// With max = 10, a text of 10 characters stays whole, while one of 12 becomes 9 characters and
// "…", width 10. `max` must be at least 1, because a cut computes max - 1.
Cell shown(std::string_view text, std::size_t max = std::string_view::npos) {
    std::vector<std::string> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        auto start = pos;
        auto cp = common::text::next_code_point(text, pos);
        chars.push_back(platform::is_printable_spacing(cp) ? std::string(text.substr(start, pos - start)) : "?");
    }
    Cell cell;
    bool cut = chars.size() > max;
    if (cut) chars.resize(max - 1);
    for (const auto& c : chars) cell.text += c;
    if (cut) cell.text += "\u2026";
    cell.width = chars.size() + (cut ? 1 : 0);
    return cell;
}

// Takes the byte count as the width, which holds for printable ASCII; other text needs shown.
Cell plain(std::string text) {
    auto width = text.size();
    return {std::move(text), width};
}

// The range is checked before narrowing: 4294967301 would otherwise turn into pid 5.
std::optional<std::uint32_t> as_pid(std::int64_t value) {
    if (value <= 0 || value > std::int64_t{UINT32_MAX}) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

PerchFacts gather(const perch::Entry& entry, const std::vector<common::listener::Registration>& registry,
                  const std::filesystem::path& vornery, const std::filesystem::path& pulses) {
    PerchFacts facts{entry.id, entry.record, std::nullopt, false, std::nullopt, std::nullopt};

    auto row = std::find_if(registry.begin(), registry.end(), [&](const auto& r) { return r.id == entry.id; });
    // A true value also proves that `row` is not end(), which the pid fallback below relies on
    // when it dereferences `row`.
    facts.online = row != registry.end() && common::listener::accepts(row->address, kProbeTimeout);

    // The record's pid counts only while it still names the process that wrote it; a waiting `ring` leaves the
    // record alone, and its registry row names it instead.
    if (entry.record && entry.record->pid.as_number()) {
        auto process = cleanup::recorded_process(vornery / entry.id);
        if (process.provenance == cleanup::Provenance::Proven) facts.live_pid = process.pid;
    }
    if (!facts.live_pid && facts.online) {
        if (auto pid = as_pid(row->pid); pid && platform::process_exists(*pid)) facts.live_pid = pid;
    }

    // NotFound becomes zero counts, shown as "0"; another error leaves `pending` empty, shown as
    // "?".
    auto counts = common::spool::pending_counts_read_only(entry.id, vornery);
    if (counts) {
        facts.pending = *counts;
    } else if (counts.error().kind == platform::ErrorKind::NotFound) {
        facts.pending = common::spool::PendingCounts{};
    }

    // The same split as for the spool: no file gives an empty list, shown as "-", and an
    // unreadable one stays unknown.
    auto alarms = pulse_store::load(pulses / (entry.id + ".json"));
    if (alarms) {
        facts.alarms.emplace();
        for (const auto& alarm : alarms->entries) facts.alarms->push_back(alarm.epoch);
    } else if (alarms.error().kind == platform::ErrorKind::NotFound) {
        facts.alarms.emplace();
    }
    return facts;
}

// Orders digit runs by value and other bytes by code, so "a2" comes before "a10". Runs are
// compared as text and never converted, so a long one cannot overflow.
bool natural_less(std::string_view a, std::string_view b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // A run of digits as its value without leading zeros, and its full length.
    auto run = [&](std::string_view s, std::size_t& k) {
        auto start = k;
        while (k < s.size() && digit(s[k])) ++k;
        auto all = s.substr(start, k - start);
        // A run of zeros alone yields an empty view, so "0" and "00" have equal values and sort
        // below other numbers.
        auto first = all.find_first_not_of('0');
        return std::pair{first == std::string_view::npos ? std::string_view() : all.substr(first), all.size()};
    };
    int zeros = 0;  // equal values written with fewer leading zeros come first, when nothing else decides
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            auto [x, x_len] = run(a, i);
            auto [y, y_len] = run(b, j);
            // Without leading zeros the shorter run is the smaller number, "9" before "10"; at
            // equal length, text order is numeric order.
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            // Only the first such difference is kept: "a1b02" comes before "a01b2", because the
            // first run decides.
            if (zeros == 0 && x_len != y_len) zeros = x_len < y_len ? -1 : 1;
            continue;
        }
        // Plain char may be signed, which would sort UTF-8 bytes above 127 before ASCII.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // At least one string is used up here, and the one with less left comes first. Identical
    // strings fall through to false, as a strict ordering for sorting requires.
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return zeros < 0;
}

// Three waiting and two deferred give "3+2d", deferred alone "2d", and neither "0".
std::string pending_text(const std::optional<common::spool::PendingCounts>& pending) {
    if (!pending) return "?";
    if (pending->deferred == 0) return std::to_string(pending->waiting);
    auto deferred = std::to_string(pending->deferred) + "d";
    return pending->waiting == 0 ? deferred : std::to_string(pending->waiting) + "+" + deferred;
}

std::string alarms_text(const std::optional<std::vector<std::int64_t>>& due_times, std::int64_t now) {
    if (!due_times) return "?";
    if (due_times->empty()) return "-";
    const auto count = std::to_string(due_times->size());
    auto due = static_cast<std::size_t>(
        std::count_if(due_times->begin(), due_times->end(), [&](std::int64_t t) { return t <= now; }));
    // An alarm due exactly at `now` counts. With now = 1000, {900, 2000} gives "1 of 2 due" and
    // {900, 950} gives "2 due".
    if (due > 0) return std::to_string(due) + (due == due_times->size() ? "" : " of " + count) + " due";
    auto next = *std::min_element(due_times->begin(), due_times->end());
    std::string when;
    // No alarm is due at this point, so the difference is positive. Exactly 24 hours ahead already
    // shows the weekday, and exactly seven days the date, since the same weekday name would be
    // ambiguous.
    if (next - now < kDay) {
        when = platform::format_local(next, "%H:%M");
    } else if (next - now < 7 * kDay) {
        when = platform::format_local(next, "%a %H:%M");
    } else {
        when = platform::format_local(next, "%Y-%m-%d");
    }
    return count + " " + when;
}

std::string short_session(std::string_view session) {
    if (session.empty()) return "-";
    // Cut without an ellipsis, as a short hash is.
    std::string cut;
    std::size_t pos = 0;
    // The limit counts code points, so a multi-byte character is never split.
    for (std::size_t n = 0; n < kSessionChars && pos < session.size(); ++n) {
        auto start = pos;
        auto cp = common::text::next_code_point(session, pos);
        cut += platform::is_printable_spacing(cp) ? std::string(session.substr(start, pos - start)) : "?";
    }
    return cut;
}

std::vector<std::string> table(const std::vector<PerchFacts>& perches, std::int64_t now) {
    return table(perches, {}, now);
}

std::vector<std::string> table(const std::vector<PerchFacts>& perches, const std::vector<RemoteFacts>& remote,
                               std::int64_t now) {
    std::vector<std::vector<Cell>> rows;
    // The header guarantees that rows.front() exists even without perches. `widths` takes its size
    // from it, so each row below must supply these eight cells in this order.
    rows.push_back({plain("ID"), plain("STATE"), plain("MODE"), plain("PID"), plain("SESSION"), plain("PENDING"),
                    plain("ALARMS"), plain("ONLINE")});
    for (const auto& p : perches) {
        std::vector<Cell> row{plain(p.id)};
        if (p.record) {
            row.push_back(plain(std::string(common::types::to_string(p.record->state))));
            row.push_back(shown(p.record->mode, kModeChars));
        } else {
            row.push_back(plain("?"));
            row.push_back(plain("?"));
        }
        row.push_back(plain(p.live_pid ? std::to_string(*p.live_pid) : "-"));
        // short_session has already cut the text; shown is used here for its width in characters.
        row.push_back(p.record ? shown(short_session(p.record->session_id)) : plain("?"));
        row.push_back(plain(pending_text(p.pending)));
        row.push_back(shown(alarms_text(p.alarms, now)));
        row.push_back(plain(p.online ? "yes" : "no"));
        rows.push_back(std::move(row));
    }
    for (const auto& r : remote) {
        // A stale row hides the last known state and online flag, even if `online` is still true.
        rows.push_back({plain(r.id + "@" + r.machine), plain(r.stale ? "stale" : r.state), plain("-"), plain("-"),
                        plain("-"), plain("-"), plain("-"), plain(r.stale ? "?" : r.online ? "yes" : "no")});
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].width);
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i].text;
            // The subtraction cannot wrap, because widths[i] is the column's maximum. A cell of
            // width 2 in a column of 5 gets 5 blanks, two of them the gap; the last column gets
            // none, so lines have no padding at the end.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].width + 2, ' ');
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace vorn::status
