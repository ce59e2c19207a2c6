// One-shot timed reminders ("alarms"): time specifications, alarm bodies, and the per-perch pulse file
// <home>/pulses/<id>.json. Due entries fire through AlarmCache (vorn/alarm_cache.hpp).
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

// "+Nm", "+Nh", "+NhMm" (signed 64-bit numbers, relative to `now`), an RFC 3339 date-time with an offset, or a
// local wall-clock "%Y-%m-%dT%H:%M:%S" naming exactly one instant. Returns the due epoch second; the error (kind
// Usage) says what is wrong.
platform::Result<std::int64_t> due_time(std::string_view time_spec, std::int64_t now);

// Positional words (joined by blanks) when they hold anything but white space, else the message file, else
// standard input; trailing line breaks are removed from file and stdin text. A body that is not valid UTF-8 is
// refused, whatever its source. Errors start "NEW-ALARM-INVALID: ".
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

// The earliest epoch strictly after now, if any.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// "TIMED PULSE (<local time of fired_at, %Y-%m-%dT%H:%M:%S%:z>): <message>", the text a fired alarm spools.
std::string firing_text(std::int64_t fired_at, std::string_view message);

}  // namespace vorn::new_alarm
