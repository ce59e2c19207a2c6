// Ending a session for a caller without a Context (the check build): vorn's commands pass their own.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vorn/cleanup.hpp"

namespace vorn::cleanup {

// cleanup_session_in below the environment's home, made when missing; stops with the error instead of returning
// it (HomeStop when the home cannot be had).
void cleanup_session(const std::optional<std::string>& session_id);
void cleanup_session(const std::optional<std::string>& session_id, const std::set<std::string>& keep_whole);

}  // namespace vorn::cleanup
