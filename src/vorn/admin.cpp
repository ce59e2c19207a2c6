// list, list-working, whoami, stop, cleanup-session and doctor: looking at perches and putting them right.
#include <algorithm>
#include <functional>
#include <system_error>

#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/commands.hpp"
#include "vorn/perch.hpp"

namespace vorn::commands {
namespace {

using namespace std::chrono_literals;
using Row = std::vector<std::string>;

constexpr auto kProbeTimeout = 300ms;

void print_table(const std::vector<Row>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        platform::out_line(line);
    }
}

std::string pid_text(const common::types::PidValue& pid) {
    if (const auto* n = pid.as_number()) return std::to_string(*n);
    return *pid.as_text();
}

// Undelivered messages; an absent spool holds none and is not created by looking.
std::optional<std::int64_t> pending(const std::string& id) {
    if (!platform::exists(perch::dir(id) / "spool.db")) return 0;
    auto count = common::spool::pending_count(id, common::vornery::vornery_dir());
    if (!count) return std::nullopt;
    return *count;
}

Row perch_row(const perch::Entry& entry, bool online) {
    auto count = pending(entry.id);
    std::string count_text = count ? std::to_string(*count) : "?";
    if (!entry.record) return {entry.id, "?", "?", "?", "?", count_text, online ? "yes" : "no"};
    const auto& r = *entry.record;
    return {entry.id, std::string(common::types::to_string(r.state)), r.mode, pid_text(r.pid),
            r.session_id.empty() ? "-" : r.session_id, count_text, online ? "yes" : "no"};
}

int list_where(bool online_only, const std::function<bool(const perch::Entry&)>& keep) {
    auto registered = common::listener::registrations(common::vornery::vornery_dir());
    auto online_now = [&](const std::string& id) {
        if (!registered) return false;
        auto row = std::find_if(registered->begin(), registered->end(), [&](const auto& r) { return r.id == id; });
        return row != registered->end() && common::listener::accepts(row->address, kProbeTimeout);
    };
    std::vector<Row> rows{{"ID", "STATE", "MODE", "PID", "SESSION", "PENDING", "ONLINE"}};
    for (const auto& entry : perch::all()) {
        if (!keep(entry)) continue;
        bool online = online_now(entry.id);
        if (online_only && !online) continue;
        rows.push_back(perch_row(entry, online));
    }
    print_table(rows);
    return kExitOk;
}

// The recorded pid is signalled only when that process provably is the perch's: it started before the record was
// last written (a pid left behind by a process that died may since name an unrelated program), it is the pid the
// registry row names, and it holds the listening socket the row points at (a foreign port that happens to accept
// proves nothing).
void stop_one(const std::string& id) {
    auto dir = perch::dir(id);
    std::error_code ec;
    if (std::filesystem::is_symlink(dir, ec)) {
        platform::out_line("not stopped " + id + ": its directory is a symbolic link, and nothing is changed through one");
        return;
    }
    auto process = cleanup::recorded_process(dir);
    auto pid_text = process.pid ? std::to_string(*process.pid) : std::string();
    std::string how;
    bool owner = false;
    switch (process.provenance) {
        case cleanup::Provenance::NoPid: how = " (no running process recorded)"; break;
        case cleanup::Provenance::NotRunning: how = " (recorded pid " + pid_text + " is not running; not signalled)"; break;
        case cleanup::Provenance::StartedAfterRecord:
            how = " (pid " + pid_text + " now names a process started after the record was written; not signalled)";
            break;
        case cleanup::Provenance::Proven: {
            auto row = common::listener::lookup_registration(id, common::vornery::vornery_dir());
            if (!row || !*row || (*row)->pid != static_cast<std::int64_t>(*process.pid)) {
                how = " (recorded pid " + pid_text + " has no listener registered for this perch; not signalled)";
                break;
            }
            const auto& address = (*row)->address;
            auto port = common::listener::loopback_port(address);
            auto holds = port ? platform::process_listens_on(*process.pid, *port) : std::optional<bool>(false);
            // Where the system cannot say who holds a socket, a listener that answers is the best evidence left.
            if (!holds) holds = common::listener::accepts(address, kProbeTimeout);
            if (!*holds) {
                how = " (recorded pid " + pid_text + " does not hold the listener at " + address + "; not signalled)";
                break;
            }
            owner = true;
            break;
        }
    }
    if (owner) {
        how = platform::terminate_process(*process.pid) ? " (signalled pid " + pid_text + ")"
                                                        : " (pid " + pid_text + " could not be signalled)";
    }
    auto ready = common::vornery::ready_file(id);
    if (std::filesystem::symlink_status(ready, ec).type() == std::filesystem::file_type::regular) {
        std::filesystem::remove(ready, ec);
    }
    platform::out_line("stopped " + id + how);
}

bool spool_is_sound(const std::filesystem::path& spool_path, std::string& detail) {
    auto db = common::sqlite::Db::open(spool_path);
    if (!db) {
        detail = db.error().message;
        return false;
    }
    auto check = db->prepare("PRAGMA quick_check");
    if (!check) {
        detail = check.error().message;
        return false;
    }
    auto row = check->step();
    if (!row || !*row) {
        detail = row ? "no result" : row.error().message;
        return false;
    }
    detail = check->column_text(0).value_or("?");
    return detail == "ok";
}

}  // namespace

int list(bool online_only) {
    return list_where(online_only, [](const perch::Entry&) { return true; });
}

int list_working(const std::optional<std::string>& parent_id) {
    if (parent_id && !perch::check_id(*parent_id)) return kExitFailure;
    return list_where(false, [&](const perch::Entry& entry) {
        return entry.record && entry.record->state == common::types::PerchState::Working &&
               (!parent_id || entry.record->parent_id == parent_id);
    });
}

int whoami() {
    auto session = perch::session_from_env();
    if (session.empty()) {
        platform::err_line("vorn: VORN_SESSION_ID is not set, so no perch can be matched to this session");
        return kExitFailure;
    }
    bool found = false;
    for (const auto& entry : perch::all()) {
        if (entry.record && entry.record->session_id == session) {
            platform::out_line(entry.id);
            found = true;
        }
    }
    if (!found) platform::err_line("vorn: no perch belongs to session " + session);
    return found ? kExitOk : kExitFailure;
}

int stop(const std::optional<std::string>& id, bool all) {
    if (id.has_value() == all) {
        platform::err_line("vorn: stop needs either a perch id or --all");
        return kExitUsage;
    }
    if (id) {
        if (!perch::check_id(*id) || !perch::require(*id)) return kExitFailure;
        stop_one(*id);
        return kExitOk;
    }
    for (const auto& entry : perch::all()) {
        if (entry.record) stop_one(entry.id);
    }
    return kExitOk;
}

int cleanup_session(const std::optional<std::string>& session_id) {
    auto effective = session_id ? session_id : platform::env_utf8("VORN_SESSION_ID");
    // An empty id would match every perch recorded without a session.
    if (effective && effective->empty()) {
        platform::err_line("vorn: refusing to clean up an empty session id");
        return kExitFailure;
    }
    cleanup::cleanup_session(session_id);
    return kExitOk;
}

int doctor(bool fix) {
    auto vornery = common::vornery::vornery_dir();
    int problems = 0, fixed = 0;
    auto report = [&](const std::string& problem, bool repaired, const std::string& how) {
        ++problems;
        if (repaired) ++fixed;
        platform::out_line((repaired ? "fixed: " : "problem: ") + problem + (how.empty() ? "" : " (" + how + ")"));
    };

    auto rows = common::listener::registrations(vornery);
    if (!rows) {
        report("registry unreadable: " + rows.error().message, false, "");
    } else {
        for (const auto& row : *rows) {
            if (common::listener::accepts(row.address, kProbeTimeout)) continue;
            bool removed = fix && common::listener::unregister_address(row.id, vornery).has_value();
            report("stale registry row for " + row.id + " at " + row.address, removed,
                   fix ? (removed ? "row removed" : "could not remove the row") : "run `vorn doctor --fix`");
        }
    }

    for (const auto& entry : perch::all()) {
        auto dir = perch::dir(entry.id);
        if (platform::exists(dir / "spool.db")) {
            std::string detail;
            if (!spool_is_sound(dir / "spool.db", detail)) report("spool of " + entry.id + " fails its check: " + detail, false, "");
        }
        if (entry.record) continue;
        auto count = pending(entry.id);
        if (!fix) {
            report("perch " + entry.id + " has no readable info.json", false, "run `vorn doctor --fix`");
        } else if (!count || *count > 0) {
            report("perch " + entry.id + " has no readable info.json", false,
                   count ? "kept: its spool holds " + std::to_string(*count) + " undelivered message(s)"
                         : "kept: its spool cannot be read");
        } else {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            report("perch " + entry.id + " has no readable info.json", !ec, ec ? ec.message() : "directory removed");
        }
    }

    std::error_code ec;
    auto now = std::chrono::system_clock::now();
    for (const auto& item : std::filesystem::directory_iterator(common::vornery::pulses_dir(), ec)) {
        if (item.path().extension() != ".tmp") continue;
        // A young temporary file may be a write in progress.
        auto mtime = platform::modification_time(item.path());
        bool old = mtime && now - *mtime > std::chrono::minutes(1);
        bool removed = fix && old && std::filesystem::remove(item.path(), ec);
        report("stray temporary file " + item.path().string(), removed,
               fix ? (removed ? "removed" : "left: it may be a write in progress") : "run `vorn doctor --fix`");
    }

    if (problems == 0) {
        platform::out_line("doctor: all good");
        return kExitOk;
    }
    platform::out_line("doctor: " + std::to_string(problems) + " problem(s), " + std::to_string(fixed) + " fixed");
    return problems == fixed ? kExitOk : kExitFailure;
}

}  // namespace vorn::commands
