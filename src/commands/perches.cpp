// list, list-working, whoami, stop and cleanup-session on the command line: looking at perches and ending them.
#include <string>

#include "commands/commands.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "ops/list.hpp"
#include "ops/perches.hpp"
#include "ops/stop.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/perch.hpp"
#include "vorn/status.hpp"
#include "vorn/status_line.hpp"

namespace vorn::commands {
namespace {

using Outcome = ops::StopResult::Outcome;

// The listing as one table on stdout; `none` on stderr when no perch is shown.
int render_listing(const ops::Listing& listing, const std::string& none) {
    if (listing.registry_error) {
        status_line::warning("the registry cannot be read, so no perch shows as online: " + *listing.registry_error);
    }
    if (listing.directory_error) {
        status_line::warning("the directory of other machines cannot be read: " + *listing.directory_error);
    }
    for (const auto& [id, machines] : ops::shared_ids(listing)) {
        // Mail to a bare name stays on this machine when it has the perch; otherwise the name must say where.
        const bool here = machines.front().empty();
        std::string names;
        for (std::size_t i = here ? 1 : 0; i < machines.size(); ++i) {
            names += (names.empty() ? "" : i + 1 == machines.size() ? " and " : ", ") + machines[i];
        }
        status_line::warning(here ? id + " is a perch here and on " + names + ": mail to " + id +
                                        " stays here; reach the other as " + id + "@MACHINE"
                                  : id + " is a perch on " + names + ": name the one you mean as " + id + "@MACHINE");
    }
    if (listing.perches.empty() && listing.remote.empty()) {
        status_line::note(none);
        return kExitOk;
    }
    auto now = common::clock::now();
    if (!now) {
        platform::err_line("vorn: " + now.error().message);
        return kExitInternal;
    }
    // One write for the whole table, not one per perch.
    std::string table;
    for (const auto& line : status::table(listing.perches, listing.remote, *now)) (table += line) += '\n';
    platform::out_text(table);
    return kExitOk;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int list(const Context& context, bool online_only) {
    return render_listing(ops::list(context, {online_only, false, std::nullopt, true}),
                          online_only ? "no perch is online (vorn list shows them all)"
                                      : "no perches yet; create one with: vorn setup NAME");
}

int list_working(const Context& context, const std::optional<std::string>& parent_id) {
    if (auto valid = parent_id ? perch::valid_id(*parent_id, "[SELF_ID]") : platform::Result<void>{}; !valid) {
        return failed(valid.error());
    }
    return render_listing(ops::list(context, {false, true, parent_id}),
                          parent_id ? "no working perches of " + *parent_id : std::string("no working perches"));
}

int whoami(const Context& context) {
    auto ids = ops::perches_of_caller(context);
    if (!ids) return failed(ids.error());
    for (const auto& id : *ids) platform::out_line(id);
    if (ids->empty()) {
        status_line::error("no perch belongs to session " + common::text::printable(perch::session_of(context), 80));
        return kExitFailure;
    }
    return kExitOk;
}

// Results: the id of each perch whose process was signalled, on stdout. What happened to each, or for --all one
// summary, on stderr.
int stop(const Context& context, const std::optional<std::string>& id, bool all) {
    if (id && all) {
        status_line::error("give a perch id or --all, not both");
        return kExitUsage;
    }
    if (!id && !all) {
        status_line::error("stop needs either a perch id or --all");
        return kExitUsage;
    }
    if (id) {
        if (auto valid = perch::valid_id(*id, "[ID]"); !valid) return failed(valid.error());
        if (auto known = perch::existing(context, *id); !known) return failed(known.error());
        auto result = ops::stop_perch(context, *id);
        switch (result.outcome) {
            case Outcome::Stopped:
                platform::out_line(*id);
                status_line::done("stopped " + *id, result.how);
                return kExitOk;
            case Outcome::NotRunning: status_line::note(*id + " was not running" + result.how); return kExitOk;
            case Outcome::Failed: status_line::error("not stopped " + *id + result.how); return kExitFailure;
        }
    }
    std::size_t stopped = 0, idle = 0, failures = 0;
    for (const auto& [perch_id, result] : ops::stop_all(context)) {
        switch (result.outcome) {
            case Outcome::Stopped:
                ++stopped;
                platform::out_line(perch_id);
                break;
            case Outcome::NotRunning: ++idle; break;
            case Outcome::Failed:
                ++failures;
                status_line::error("not stopped " + perch_id + result.how);
                break;
        }
    }
    std::string summary = "stopped " + count_of(stopped, "perch", "perches") + "; " +
                          count_of(idle, "was", "were") + " not running";
    if (failures > 0) summary += "; " + count_of(failures, "could", "could") + " not be stopped";
    status_line::note(summary);
    return failures > 0 ? kExitFailure : kExitOk;
}

int cleanup_session(const Context& context, const std::optional<std::string>& session_id) {
    auto effective = session_id ? session_id : context.session_id;
    // An empty id would match every perch recorded without a session.
    if (effective && effective->empty()) {
        if (session_id) {
            status_line::error("refusing to clean up an empty session id");
            return kExitUsage;
        }
        status_line::error("VORN_SESSION_ID is set but empty; give the session id to clean up");
        return kExitConfig;
    }
    // Standard input that is not a terminal is the host's SessionEnd hook (or a script), which must stay quiet and
    // succeed; a person at a terminal is told what happened, and that a session must be named.
    const bool by_hand = platform::stdin_is_terminal();
    if (!effective && by_hand) {
        status_line::error("name the session to clean up: vorn cleanup-session SESSION_ID (or set VORN_SESSION_ID)");
        return kExitUsage;
    }
    auto cleaned = cleanup::cleanup_session_in(context, session_id, {});
    if (!cleaned) {
        platform::err_line("vorn: " + cleaned.error().message);
        return kExitInternal;
    }
    if (*cleaned == 0 && effective && (session_id || by_hand)) {
        status_line::note("session " + common::text::printable(*effective, 80) + " has no perches to clean up");
    }
    return kExitOk;
}

}  // namespace vorn::commands
