/*
 * Finds the perch directories whose record names a given session and picks among them. Both public
 * listings go through perches_where, which applies its cheap tests before reading a record and
 * sorts the matches newest first. primary depends on that order, since it returns the first entry
 * that is not a subagent's worker. Nothing is cached, and a directory that cannot be listed gives
 * an empty result instead of an error.
 */
#include "common/perch_files.hpp"
#include "vorn/session.hpp"

#include <algorithm>
#include <system_error>

#include "common/id_validate.hpp"
#include "vorn/resume.hpp"

namespace vorn::session {

namespace {

std::vector<SessionPerch> perches_where(const std::string& session_id, const std::filesystem::path& vornery,
                                        bool with_mail_only) {
    std::vector<SessionPerch> found;
    // Without this, every record with an empty session_id would match.
    if (session_id.empty()) return found;
    std::error_code ec;
    std::filesystem::directory_iterator listing(vornery, ec);
    if (ec) return found;
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A listing that fails part-way still returns, sorted, the perches found so far.
        if (ec) break;
        // A link could point anywhere; a perch is a real directory below the home.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        auto name = it->path().filename().string();
        if (!common::id_validate::validate_id(name)) continue;
        // The marker is one look-up; the record a read and a parse.
        if (with_mail_only && !has_mail_marker(vornery, name)) continue;
        auto record = common::types::read_info(common::perch_files::PerchDir(it->path()).record());
        if (!record || record->session_id != session_id) continue;
        found.push_back({name, std::move(*record), platform::creation_time(it->path())});
    }
    std::sort(found.begin(), found.end(), [](const SessionPerch& a, const SessionPerch& b) {
        // An empty optional compares less than any value, so perches with an unknown creation time
        // come last.
        if (a.set_up != b.set_up) return a.set_up > b.set_up;
        return a.id < b.id;
    });
    return found;
}

}  // namespace

std::vector<SessionPerch> perches_of(const std::string& session_id, const std::filesystem::path& vornery) {
    return perches_where(session_id, vornery, false);
}

std::vector<SessionPerch> perches_with_mail_of(const std::string& session_id, const std::filesystem::path& vornery) {
    return perches_where(session_id, vornery, true);
}

bool is_subagent_worker(const SessionPerch& perch) {
    return resume::is_worker_perch(perch.id) && perch.record.state == common::types::PerchState::Working &&
           perch.record.parent_id.has_value() && perch.record.agent_id.has_value();
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
// A temporary list must therefore be stored first.
const SessionPerch* primary(const std::vector<SessionPerch>& perches) {
    for (const auto& perch : perches) {
        if (!is_subagent_worker(perch)) return &perch;
    }
    return nullptr;
}

bool has_mail_marker(const std::filesystem::path& vornery, const std::string& id) {
    return platform::exists(common::perch_files::PerchDir(vornery, id).has_messages());
}

}  // namespace vorn::session
