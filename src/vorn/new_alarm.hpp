// One-shot timed reminders ("alarms"): time specifications, alarm bodies, and the per-perch pulse file
// <home>/pulses/<id>.json with the firing of due entries into the perch's own spool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn::new_alarm {

// ---- time specifications and bodies ----

// Epoch seconds now; stops with "System clock before UNIX epoch" before 1970.
std::int64_t now_secs();

// "+Nm", "+Nh", "+NhMm" (signed 64-bit numbers, relative to now), an RFC 3339 date-time with an offset, or a
// local wall-clock "%Y-%m-%dT%H:%M:%S" naming exactly one instant. Returns the due epoch second or the error text.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec);
// The same, with relative forms counted from `now` instead of the clock.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec, std::int64_t now);
// What both run: the error (kind Usage) carries the same text.
platform::Result<std::int64_t> due_time(std::string_view time_spec, std::int64_t now);

// Positional words (joined by blanks) when they hold anything but white space, else the message file, else
// standard input; trailing line breaks are removed from file and stdin text. A body that is not valid UTF-8 is
// refused, whatever its source. Errors start "NEW-ALARM-INVALID: ".
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file);
// What it runs: the error (kind Usage) carries the same text.
platform::Result<std::string> alarm_body(const std::vector<std::string>& words,
                                         const std::optional<std::filesystem::path>& message_file);

// True when the body looks like a slash command that an MSYS shell rewrote into a Windows path.
bool is_msys_mangled(std::string_view body);

// ---- the pulse file ----

using PulseEntry = pulse_store::PulseEntry;

struct LoadedPulses {
    std::vector<PulseEntry> entries;
    std::optional<platform::FileTime> mtime;
};

// <pulses_dir>/<id>.json.
std::filesystem::path pulse_file(const std::string& id);
// <pulses>/<id>.json for a pulses directory already known.
std::filesystem::path pulse_file_in(const std::filesystem::path& pulses, const std::string& id);

// Tolerant reader: a missing, unreadable, non-UTF-8 or malformed file (a byte-order mark included) is empty; bad
// elements are skipped. The time is there whenever the file is.
LoadedPulses load_with_mtime(const std::filesystem::path& path);
// pulse_store::save with failures swallowed: "[]" for no entries; entries that cannot be rendered (a message
// that is not UTF-8) leave the file as it was.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
// The pretty text write_back stores; empty when the entries cannot be rendered (then write_back stores nothing).
std::string render_pulses(const std::vector<PulseEntry>& entries);

// The earliest epoch strictly after now, if any.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// "TIMED PULSE (<local time of fired_at, %Y-%m-%dT%H:%M:%S%:z>): <message>", the text a fired alarm spools.
std::string firing_text(std::int64_t fired_at, std::string_view message);

struct FireResult {
    std::vector<PulseEntry> remaining;
    std::size_t fired = 0;
};

// Spools every due entry, one by one, into self_id's spool as "TIMED PULSE (<local now>): <message>" from
// self_id; keeps the future ones in order. A failed or throwing spool write is reported on stderr and its entry
// stays among the remaining ones, in its place, for the next attempt; `fired` counts only entries that reached
// the spool.
FireResult fire_expired_inline(const std::vector<PulseEntry>& entries, const std::string& self_id);

// Fires the cache's due entries; when any fired, shrinks the cache and writes it back to the pulse file.
void drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& self_id,
                          const std::filesystem::path& pulse_path);

}  // namespace vorn::new_alarm
