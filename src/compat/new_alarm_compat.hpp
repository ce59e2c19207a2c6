// The alarm functions that only the check build and the tests call: string-error forms of the time and body
// parsers, the tolerant pulse-file writer, and the older firing straight from a cache (no lock, no journal).
// vorn itself fires through AlarmCache (vorn/alarm_cache.hpp). Linked into vorn-check, vorn-tests, the fuzz
// targets and vorn-bench, never into vorn.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/new_alarm.hpp"

namespace vorn::new_alarm {

// Epoch seconds now; stops with "System clock before UNIX epoch" before 1970.
std::int64_t now_secs();

// due_time with the error's text alone; the first form counts relative specifications from now_secs().
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec);
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view time_spec, std::int64_t now);

// alarm_body with the error's text alone.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file);

// pulse_store::save with failures swallowed: "[]" for no entries; entries that cannot be rendered (a message
// that is not UTF-8) leave the file as it was.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
// The pretty text write_back stores; empty when the entries cannot be rendered (then write_back stores nothing).
std::string render_pulses(const std::vector<PulseEntry>& entries);

struct FireResult {
    std::vector<PulseEntry> remaining;
    std::size_t fired = 0;
};

// Spools every due entry, one by one, into self_id's spool below the environment's home as
// "TIMED PULSE (<local now>): <message>" from self_id; keeps the future ones in order. A failed or throwing spool
// write is reported on stderr and its entry stays among the remaining ones, in its place, for the next attempt;
// `fired` counts only entries that reached the spool.
FireResult fire_expired_inline(const std::vector<PulseEntry>& entries, const std::string& self_id);

// Fires the cache's due entries; when any fired, shrinks the cache and writes it back to the pulse file.
void drain_due_into_cache(std::vector<PulseEntry>& cache, const std::string& self_id,
                          const std::filesystem::path& pulse_path);

}  // namespace vorn::new_alarm
