// A host session's perches: those whose record names the session, as `whoami` matches them. Hooks find their
// mail through this, so it reads only the small records (no database).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "platform/platform.hpp"

namespace vorn::session {

struct SessionPerch {
    std::string id;  // the directory name, a valid perch id
    common::types::InfoJson record;
    std::optional<platform::FileTime> set_up;  // creation time of the perch directory
};

// Every perch below `vornery` whose record parses and whose session_id equals `session_id` exactly, most recently
// set up first (ties by id). An empty session id matches nothing. Links and invalid names are passed over.
std::vector<SessionPerch> perches_of(const std::string& session_id, const std::filesystem::path& vornery);

// perches_of, restricted to the perches whose directory holds the .has-messages marker; the record of a perch
// without one is not read.
std::vector<SessionPerch> perches_with_mail_of(const std::string& session_id, const std::filesystem::path& vornery);

// A subagent's worker perch: a worker's name ("-w" and digits) and the record hook-subagent-start writes (state
// Working, with parent_id and agent_id). A name alone proves nothing: a user may call a perch of theirs "ci-w1".
bool is_subagent_worker(const SessionPerch& perch);

// The session's most recently set up perch that is not a subagent's worker, or nullptr.
const SessionPerch* primary(const std::vector<SessionPerch>& perches);

// True when the perch directory holds the .has-messages marker: the cheap test before any database is opened.
bool has_mail_marker(const std::filesystem::path& vornery, const std::string& id);

}  // namespace vorn::session
