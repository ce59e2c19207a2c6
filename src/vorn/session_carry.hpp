// A session cleared in the host (/clear) goes on under a new session id in the same host process. Its perches go
// with it: the SessionEnd of the old id leaves a note keyed by the host process, and the SessionStart of the new id
// in that process takes the note and binds the perches to the new id. Nothing in the two payloads links them; the
// host process does (its pid, with its start time so that a reused pid matches nothing).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::session_carry {

// At a SessionEnd whose reason is "clear": notes that this host process cleared `session` (and drops the notes of
// host processes that are gone). `host_pid` is the host's CLAUDE_PID. False when no host process can be named, so
// nothing can carry the perches over.
bool note_cleared(const std::filesystem::path& vornery, const std::optional<std::string>& host_pid,
                  const std::string& session);

// At a SessionStart whose source is "clear": takes this host process's note and binds the perches of the session it
// names to `session`; returns that earlier session's id. Waits for the note until `until`, since the host does not
// wait for the old session's hook before starting the new one's.
std::optional<std::string> carry_over(const std::filesystem::path& vornery, const std::optional<std::string>& host_pid,
                                      const std::string& session, std::chrono::steady_clock::time_point until);

}  // namespace vorn::session_carry
