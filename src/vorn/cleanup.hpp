// Ending a session: every perch whose record carries the session id is stopped, by kind.
#pragma once

#include <optional>
#include <string>

namespace vorn::cleanup {

// Session id: the argument, else VORN_SESSION_ID, else a fresh fallback id. Deletes <vornery>/.session-cache,
// then for each perch directory whose info.json text contains "session_id":"<id>": Psyche perches are left alone;
// others have their recorded process terminated (numeric pid only); Working perches and unparseable records are
// removed, the rest soft-stopped (ready, poison, .idle-ready, .has-messages and inbox/*.msg removed). Each perch
// acted on gets a cyan "✖ CLEANED:<name> (session cleanup)" line on stderr. No failure is reported.
void cleanup_session(const std::optional<std::string>& session_id);

}  // namespace vorn::cleanup
