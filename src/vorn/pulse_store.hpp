// The pulse file <home>/pulses/<id>.json, as text and as a file. Parsing and rendering are functions of a
// string; loading and saving return results. Nothing here fires alarms or takes the pulse lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace vorn::pulse_store {

using platform::Result;

// One alarm: due at `epoch` (seconds since 1970), with its body.
struct PulseEntry {
    std::int64_t epoch;
    std::string message;
    bool operator==(const PulseEntry&) const = default;
};

struct Parsed {
    std::vector<PulseEntry> entries;
    // Elements that are not {"epoch": <signed 64-bit integer>, "message": <string>} objects; they were skipped.
    std::size_t skipped = 0;
};

// One strict JSON array (no byte-order mark, no duplicate key, nothing after it); other members of an element are
// ignored. InvalidData when the text as a whole is not such an array. Never throws.
Result<Parsed> parse(std::string_view text);

// "[]" for no entries, else the array pretty-printed with two-blank indents, "epoch" before "message".
// InvalidData when a message is not valid UTF-8: an unrenderable list never turns into "[]".
Result<std::string> render(const std::vector<PulseEntry>& entries);

// The sibling "<name>.tmp" that saving writes first ("new_alarm.json.tmp" when the name is missing or not UTF-8).
std::filesystem::path temp_path(const std::filesystem::path& path);

// The file as parsed. NotFound when it does not exist; InvalidData when it is not UTF-8 or not a pulse array.
Result<Parsed> load(const std::filesystem::path& path);

// Renders, writes the temporary sibling, renames it over the file, then flushes (a failed flush is ignored).
// A render or write failure leaves the file as it was; a failed rename also leaves the temporary file behind.
Result<void> save(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// What a long-running reader compares to tell whether the file was replaced since it loaded it. Every save is a
// rename, so the identity changes even when two saves fall into one modification-time tick.
struct Stamp {
    std::optional<platform::FileTime> mtime;
    std::optional<platform::FileIdentity> identity;
    std::optional<std::uint64_t> size;
    bool operator==(const Stamp&) const = default;
};
// All empty when the file does not exist.
Stamp stamp(const std::filesystem::path& path);

}  // namespace vorn::pulse_store
