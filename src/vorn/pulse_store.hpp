// The pulse file <home>/pulses/<id>.json and its firing journal, as text and as files. Parsing and rendering are
// functions of a string; loading and saving return results. Nothing here fires alarms or takes the pulse lock.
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

// Renders and replaces the file through its temporary sibling (platform::write_file_atomic with temp_path): the
// bytes are flushed before the rename. Any failure, a failed flush among them, is returned and leaves the file as it
// was and no temporary behind.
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

// ---- the firing journal ----
//
// Before due alarms are spooled, their firing texts are recorded beside the pulse file ("<name>.firing"), so that
// a process killed anywhere between spooling and rewriting the pulse file leaves enough behind for the next one
// to finish the job without firing anything twice.

struct FiredEntry {
    PulseEntry entry;
    std::string text;  // what goes into the spool
    bool operator==(const FiredEntry&) const = default;
};

struct Journal {
    // The spool's last message id before these texts were spooled: rows of this firing all lie above it.
    std::int64_t after_id = 0;
    std::vector<FiredEntry> fired;
    bool operator==(const Journal&) const = default;
};

std::filesystem::path journal_path(const std::filesystem::path& pulse_path);

// {"after_id": <int>, "fired": [{"epoch": <int>, "message": <string>, "text": <string>}, ...]}, strictly: any
// element out of shape makes the whole journal InvalidData (a journal is never partly trusted).
Result<Journal> parse_journal(std::string_view text);
Result<std::string> render_journal(const Journal& journal);

// NotFound when there is none.
Result<Journal> load_journal(const std::filesystem::path& pulse_path);
// Through a flushed temporary sibling and a rename: the journal is either there whole or not at all.
Result<void> save_journal(const std::filesystem::path& pulse_path, const Journal& journal);
// Removing a journal that is not there is success.
Result<void> remove_journal(const std::filesystem::path& pulse_path);

}  // namespace vorn::pulse_store
