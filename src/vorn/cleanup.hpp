// Ending a session: every perch whose record carries the session id is stopped, by kind. Also home to what
// stopping a perch needs elsewhere: telling whether a recorded pid still names the perch's process, and removing
// a perch directory safely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace vorn::cleanup {

// Below the context's home. Session id: the argument, else the context's VORN_SESSION_ID, else a fresh fallback
// id. Deletes <vornery>/.session-cache, then for each perch directory whose info.json text contains
// "session_id":"<id>": Psyche perches are left alone; others have their recorded process terminated (numeric pid
// only, and only while recorded_process proves it is the perch's); Working perches and unparseable records are
// removed, the rest soft-stopped (the regular files ready, poison, .idle-ready, .has-messages and inbox/*.msg
// removed); the perches named in `keep_whole` are soft-stopped even when they would be removed (a working perch
// whose mail could not be moved elsewhere keeps it). Entries that are symbolic links are skipped: nothing is
// written or removed through them. Each perch acted on gets a cyan "✖ CLEANED:<name> (session cleanup)" line on
// stderr, the name with U+FFFD for bytes that are not UTF-8. Returns how many perches were acted on (psyche
// perches are not counted). The only error is a clock that reads before 1970 when a fallback id is needed ("System
// clock before UNIX epoch").
platform::Result<std::size_t> cleanup_session_in(const common::context::Context& context,
                                                 const std::optional<std::string>& session_id,
                                                 const std::set<std::string>& keep_whole);

// File systems stamp modification times more coarsely than processes start; this much later still counts.
inline constexpr std::chrono::seconds kRecordTimeSlack{1};

enum class Provenance {
    Proven,              // the process runs and started no later than the record was last written
    NoPid,               // the record is missing, unreadable, or holds a status word instead of a pid
    NotRunning,          // no such process (or it cannot be inspected)
    StartedAfterRecord,  // the pid was reused: its process started after the record was written
};
struct RecordedProcess {
    std::optional<std::uint32_t> pid;  // the record's numeric pid, when it has one
    Provenance provenance = Provenance::NoPid;
};
// Whether the pid in <perch_dir>/info.json can still be the process that the record describes. A process that
// started after the record's last write cannot have been recorded there: its pid was reused.
RecordedProcess recorded_process(const std::filesystem::path& perch_dir);

// Renames the directory aside (a unique ".removed-<name>-…" beside it, which no perch listing takes for a perch)
// and deletes the renamed copy: an open file cannot be deleted on every system, and the perch's name is free at
// once. Returns the error of the rename, or of the deletion (the copy then stays aside, named in the message).
platform::Result<void> remove_dir_aside(const std::filesystem::path& dir);

}  // namespace vorn::cleanup
