#include "ops/workers.hpp"

#include <algorithm>
#include <system_error>

#include "common/delivery.hpp"
#include "common/id_validate.hpp"
#include "common/wake.hpp"
#include "common/perch_files.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/perch.hpp"
#include "vorn/session.hpp"

namespace vorn::ops {
namespace {

using common::perch_files::PerchDir;
using common::trace::hook_line;
using common::types::PerchState;
using session::SessionPerch;

// Moves the mail still waiting for a worker into its parent's spool (sender and deferral kept), under the worker's
// delivery lock. Each row is marked in the worker as soon as the parent holds it: a kill between the two repeats
// that one message, never the ones moved before. False when anything could not be moved.
bool move_mail_to_parent(const std::filesystem::path& vornery, const std::string& worker, const std::string& parent,
                         const Deadline& deadline) {
    auto lock = common::delivery::acquire_lock_until(worker, vornery, deadline.lock_until());
    if (!lock) return false;
    auto from = common::spool::Spool::open(worker, vornery);
    if (!from) return false;
    auto rows = from->peek_all();
    if (!rows) return false;
    if (rows->empty()) return true;
    auto non_deferred = from->read_waiting(true);
    if (!non_deferred) return false;
    auto to = common::spool::Spool::open(parent, vornery);
    if (!to) {
        hook_line("cannot move mail of " + worker + " to " + parent + ": " + to.error().message);
        return false;
    }
    for (const auto& row : *rows) {
        if (deadline.passed()) return false;  // the rest stays with the worker, which is then kept
        bool is_deferred = std::none_of(non_deferred->begin(), non_deferred->end(),
                                        [&](const auto& w) { return w.id == row.id; });
        if (auto stored = to->append(row.from_id, row.body, is_deferred); !stored) {
            hook_line("cannot move mail of " + worker + " to " + parent + ": " + stored.error().message);
            return false;
        }
        if (auto marked = from->mark_delivered({row.id}); !marked) {
            hook_line("moved to " + parent + " but not marked in " + worker + ": " + marked.error().message);
            return false;
        }
    }
    return true;
}

// The parent a worker's mail goes to: its recorded parent when that perch exists, else the session's primary.
std::optional<std::string> parent_of(const SessionPerch& worker, const std::vector<SessionPerch>& perches,
                                     const std::filesystem::path& vornery) {
    if (worker.record.parent_id && common::id_validate::validate_id(*worker.record.parent_id) &&
        PerchDir(vornery, *worker.record.parent_id).exists()) {
        return *worker.record.parent_id;
    }
    const auto* primary = session::primary(perches);
    if (primary != nullptr && primary->id != worker.id) return primary->id;
    return std::nullopt;
}

// Removes a worker perch; its waiting mail moves to its parent first. A worker whose mail cannot be moved stays.
bool retire_worker(const std::filesystem::path& vornery, const SessionPerch& worker,
                   const std::vector<SessionPerch>& perches, const Deadline& deadline) {
    auto parent = parent_of(worker, perches, vornery);
    bool has_spool = platform::exists(PerchDir(vornery, worker.id).spool());
    if (has_spool) {
        if (!parent || !move_mail_to_parent(vornery, worker.id, *parent, deadline)) {
            auto count = common::spool::pending_count(worker.id, vornery);
            if (!count || *count > 0) {
                hook_line("worker " + worker.id + " kept: its mail could not be moved");
                return false;
            }
        }
    }
    if (auto removed = cleanup::remove_dir_aside(vornery / worker.id); !removed) {
        hook_line("cannot remove worker " + worker.id + ": " + removed.error().message);
        return false;
    }
    if (parent) {
        auto pending = common::spool::pending_count(*parent, vornery);
        if (pending && *pending > 0) (void)common::listener::wake(*parent, "", vornery);
    }
    return true;
}

// Creates the directory only if nothing is at the path: true when this call made it, false when it was there.
platform::Result<bool> claim_dir(const std::filesystem::path& dir) {
    std::error_code made;
    if (std::filesystem::create_directory(dir, made)) {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
        return true;
    }
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return false;
    return std::unexpected(platform::Error{"create " + dir.string() + ": " + (made ? made.message() : "failed")});
}

}  // namespace

std::optional<std::string> add_worker(const Context& context, const NewWorker& worker) {
    const auto vornery = context.vornery();
    auto perches = session::perches_of(worker.session_id, vornery);
    const auto* parent = session::primary(perches);
    if (parent == nullptr) return std::nullopt;
    for (const auto& p : perches) {
        if (p.record.agent_id == worker.agent_id) return std::nullopt;  // already has its perch
    }
    for (int n = 1; n < 10000; ++n) {
        auto id = parent->id + "-w" + std::to_string(n);
        if (!common::id_validate::validate_id(id)) return std::nullopt;  // would exceed 64 bytes
        // Making the directory is the claim: of subagents starting together, each gets a number of its own.
        auto claimed = claim_dir(vornery / id);
        if (!claimed) {
            hook_line("cannot set up " + id + ": " + claimed.error().message);
            return std::nullopt;
        }
        if (!*claimed) continue;
        // The record names parent and agent from its first write: only such a record makes a perch a worker.
        auto record = common::types::InfoJson::create(id, worker.agent_type, 0, worker.session_id,
                                                      PerchState::Working, std::nullopt);
        record.pid = common::types::PidValue::text("BUSY");
        record.parent_id = parent->id;
        record.agent_id = worker.agent_id;
        if (auto written = common::types::write_info(PerchDir(vornery, id).record(), record); !written) {
            hook_line("cannot set up " + id + ": " + written.error().message);
            return std::nullopt;
        }
        if (auto made = perch::create(context, id, record.mode, PerchState::Working, worker.session_id); !made) {
            hook_line("cannot set up " + id + ": " + made.error().message);
        }
        return id;
    }
    return std::nullopt;
}

void retire_agent_workers(const Context& context, const std::string& session_id, const std::string& agent_id,
                          const Deadline& deadline) {
    const auto vornery = context.vornery();
    auto perches = session::perches_of(session_id, vornery);
    for (const auto& p : perches) {
        if (session::is_subagent_worker(p) && p.record.agent_id == agent_id) {
            (void)retire_worker(vornery, p, perches, deadline);
        }
    }
}

std::vector<PerchSummary> resume_session(const Context& context, const std::string& session_id,
                                         const Deadline& deadline) {
    const auto vornery = context.vornery();
    auto perches = session::perches_of(session_id, vornery);
    for (const auto& p : perches) {
        if (session::is_subagent_worker(p)) (void)retire_worker(vornery, p, perches, deadline);
    }
    std::vector<PerchSummary> rest;
    for (const auto& p : session::perches_of(session_id, vornery)) {
        auto pending = common::spool::pending_count(p.id, vornery);
        rest.push_back({p.id, p.record.state, pending ? std::optional<std::int64_t>(*pending) : std::nullopt});
    }
    return rest;
}

std::set<std::string> retire_session_workers(const Context& context, const std::string& session_id,
                                             const Deadline& deadline) {
    std::set<std::string> kept;
    const auto vornery = context.vornery();
    auto perches = session::perches_of(session_id, vornery);
    for (const auto& p : perches) {
        // Cleanup removes every working perch of the session, whoever made it, so its mail moves first.
        if (p.record.state != PerchState::Working || !platform::exists(PerchDir(vornery, p.id).spool())) continue;
        auto parent = parent_of(p, perches, vornery);
        if (parent && move_mail_to_parent(vornery, p.id, *parent, deadline)) continue;
        auto left = common::spool::pending_count(p.id, vornery);
        if (!left || *left > 0) {
            hook_line("working perch " + p.id + " kept whole: its mail could not be moved");
            kept.insert(p.id);
        }
    }
    return kept;
}

}  // namespace vorn::ops
