// list, list-working, whoami, stop, cleanup-session and doctor: looking at perches and putting them right.
#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/perch_files.hpp"
#include "common/registry.hpp"
#include "common/trace.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/session.hpp"
#include "vorn/session_carry.hpp"
#include "vorn/commands.hpp"
#include "vorn/host_setup.hpp"
#include "vorn/perch.hpp"
#include "vorn/status.hpp"
#include "vorn/status_line.hpp"

namespace vorn::commands {
namespace {

using common::perch_files::PerchDir;

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 300ms;
constexpr auto kRecheckPause = 250ms;
// A perch whose record or directory changed more recently than this may be in the middle of a write.
constexpr auto kSettleTime = std::chrono::minutes(1);

// agent2 before agent10, in every listing.
std::vector<perch::Entry> in_natural_order(std::vector<perch::Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const perch::Entry& a, const perch::Entry& b) { return status::natural_less(a.id, b.id); });
    return entries;
}

// The perches that `keep` selects, in natural order, as one table on stdout; `none` on stderr when no perch is
// shown. Reading changes nothing: no spool, registry or pulse file is created or written.
int list_where(const Context& context, bool online_only, const std::function<bool(const perch::Entry&)>& keep,
               const std::string& none) {
    auto vornery = context.vornery();
    auto pulses = context.home->pulses();
    auto registry = common::listener::registrations_read_only(vornery);
    if (!registry) {
        status_line::warning("the registry cannot be read, so no perch shows as online: " +
                           registry.error().message);
    }
    const std::vector<common::listener::Registration> no_rows;
    std::vector<perch::Entry> entries;
    for (auto& entry : perch::all(context)) {
        if (keep(entry)) entries.push_back(std::move(entry));
    }
    std::vector<status::PerchFacts> shown;
    for (const auto& entry : in_natural_order(std::move(entries))) {
        auto facts = status::gather(entry, registry ? *registry : no_rows, vornery, pulses);
        if (online_only && !facts.online) continue;
        shown.push_back(std::move(facts));
    }
    if (shown.empty()) {
        status_line::note(none);
        return kExitOk;
    }
    auto now = common::clock::now();
    if (!now) {
        platform::err_line("vorn: " + now.error().message);
        return kExitInternal;
    }
    for (const auto& line : status::table(shown, *now)) platform::out_line(line);
    return kExitOk;
}

enum class Stopped { Yes, NotRunning, Failed };
struct StopResult {
    Stopped outcome;
    std::string how;  // " (signalled pid 42)", " (no running process recorded)", …
    std::optional<std::uint32_t> pid = std::nullopt;  // the process signalled
};

// The recorded pid is signalled only when that process provably is the perch's: it started before the record was
// last written (a pid left behind by a process that died may since name an unrelated program), it is the pid the
// registry row names, and it holds the listening socket the row points at (a foreign port that happens to accept
// proves nothing).
StopResult end_listener(const Context& context, const std::string& id) {
    auto dir = perch::dir(context, id);
    std::error_code ec;
    if (std::filesystem::is_symlink(dir, ec)) {
        return {Stopped::Failed, ": its directory is a symbolic link, and nothing is changed through one"};
    }
    auto process = cleanup::recorded_process(dir);
    auto pid_text = process.pid ? std::to_string(*process.pid) : std::string();
    StopResult result{Stopped::NotRunning, ""};
    bool owner = false;
    switch (process.provenance) {
        case cleanup::Provenance::NoPid: result.how = " (no running process recorded)"; break;
        case cleanup::Provenance::NotRunning:
            result.how = " (recorded pid " + pid_text + " is not running; not signalled)";
            break;
        case cleanup::Provenance::StartedAfterRecord:
            result.how = " (pid " + pid_text + " now names a process started after the record was written; not signalled)";
            break;
        case cleanup::Provenance::Proven: {
            auto row = common::listener::lookup_registration(id, context.vornery());
            if (!row || !*row || (*row)->pid != static_cast<std::int64_t>(*process.pid)) {
                result.how = " (recorded pid " + pid_text + " has no listener registered for this perch; not signalled)";
                break;
            }
            const auto& address = (*row)->address;
            auto port = common::listener::loopback_port(address);
            auto holds = port ? platform::process_listens_on(*process.pid, *port) : std::optional<bool>(false);
            // Where the system cannot say who holds a socket, a listener that answers is the best evidence left.
            if (!holds) holds = common::listener::accepts(address, kProbeTimeout);
            if (!*holds) {
                result.how = " (recorded pid " + pid_text + " does not hold the listener at " + address + "; not signalled)";
                break;
            }
            owner = true;
            break;
        }
    }
    if (owner) {
        result = platform::terminate_process(*process.pid)
                     ? StopResult{Stopped::Yes, " (signalled pid " + pid_text + ")", process.pid}
                     : StopResult{Stopped::Failed, " (pid " + pid_text + " could not be signalled)"};
    }
    return result;
}

// A stopped perch is no longer ready.
StopResult stop_one(const Context& context, const std::string& id) {
    auto result = end_listener(context, id);
    std::error_code ec;
    auto ready = PerchDir(perch::dir(context, id)).ready();
    if (std::filesystem::symlink_status(ready, ec).type() == std::filesystem::file_type::regular) {
        std::filesystem::remove(ready, ec);
    }
    return result;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What doctor found and did: one line per problem, "fixed: …" or "problem: …".
struct Findings {
    bool fix = false;
    std::filesystem::path vornery;
    common::context::Home home;
    const Context& context;
    int problems = 0;
    int fixed = 0;

    void report(const std::string& problem, bool repaired, const std::string& how) {
        ++problems;
        if (repaired) ++fixed;
        platform::out_line((repaired ? "fixed: " : "problem: ") + problem + (how.empty() ? "" : " (" + how + ")"));
    }
};

void check_registry(Findings& doctor) {
    auto damage = common::listener::registry_damage(doctor.vornery);
    if (!damage) {
        doctor.report("registry cannot be checked: " + damage.error().message, false, "");
        return;
    }
    if (*damage) {
        std::string problem = "registry is damaged: " + **damage;
        if (!doctor.fix) {
            doctor.report(problem, false, "run `vorn doctor --fix` to move it aside and start an empty one");
            return;
        }
        auto aside = common::listener::replace_damaged_registry(doctor.vornery);
        if (!aside) {
            doctor.report(problem, false, "could not replace it: " + aside.error().message);
            return;
        }
        doctor.report(problem, true, "moved to " + platform::path_text_lossy(*aside) + "; started an empty registry");
    }
    auto rows = common::listener::registrations(doctor.vornery);
    if (!rows) {
        doctor.report("registry unreadable: " + rows.error().message, false, "");
        return;
    }
    for (const auto& row : *rows) {
        if (common::listener::accepts(row.address, kProbeTimeout)) continue;
        std::string problem = "stale registry row for " + row.id + " at " + row.address;
        if (!doctor.fix) {
            doctor.report(problem, false, "run `vorn doctor --fix`");
            continue;
        }
        // Only this very row goes: a listener that registered since keeps its own.
        auto removed = common::listener::unregister_exact(row, doctor.vornery);
        if (!removed) {
            doctor.report(problem, false, "could not remove the row: " + removed.error().message);
        } else if (*removed) {
            doctor.report(problem, true, "row removed");
        }
    }
}

// Reports what is wrong with a perch's spool and repairs what can be repaired without losing mail. True when the
// spool is sound afterwards (or there is none).
bool check_spool_of(Findings& doctor, const std::string& id, bool has_record) {
    if (!platform::exists(PerchDir(doctor.vornery, id).spool())) return true;
    auto found = common::spool::check_spool(id, doctor.vornery);
    if (!found) {
        doctor.report("spool of " + id + " cannot be checked: " + found.error().message, false, "");
        return false;
    }
    if (found->damage) {
        doctor.report("spool of " + id + " is damaged: " + *found->damage, false, "left as it is");
        return false;
    }
    if (found->wrong_schema) {
        doctor.report("spool of " + id + " has the wrong schema: " + *found->wrong_schema, false,
                      "left as it is; nothing in it was changed");
        return false;
    }
    // A removal that was interrupted, or found the perch alive after all, may have left the seal behind.
    if (found->sealed && has_record) {
        std::string problem = "spool of " + id + " refuses new messages: it was sealed for a removal that did not happen";
        if (!doctor.fix) {
            doctor.report(problem, false, "run `vorn doctor --fix` to lift the seal");
        } else if (auto lifted = common::spool::unseal(PerchDir(doctor.vornery, id).spool()); !lifted) {
            doctor.report(problem, false, "could not lift the seal: " + lifted.error().message);
        } else {
            doctor.report(problem, true, "seal lifted");
        }
    }
    if (found->unreadable.empty()) return true;
    std::string problem = "spool of " + id + " holds " + std::to_string(found->unreadable.size()) +
                          " undelivered message row(s) that cannot be read";
    if (!doctor.fix) {
        doctor.report(problem, false, "run `vorn doctor --fix` to copy them into a file beside the spool and remove them");
        return false;
    }
    auto exported = common::spool::export_unreadable_rows(id, doctor.vornery);
    if (!exported) {
        doctor.report(problem, false, "nothing removed: " + exported.error().message);
        return false;
    }
    if (exported->rows > 0) {
        doctor.report(problem, true, "copied " + std::to_string(exported->rows) + " row(s) to " +
                                         platform::path_text_lossy(exported->file) + ", then removed them from the spool");
    }
    return true;
}

// Nothing about the perch changed lately: neither its record nor its directory (a setup in progress has made the
// directory but not yet the record). Judged before doctor opens the spool itself, which touches the directory.
bool settled(const std::filesystem::path& dir) {
    auto newest = platform::modification_time(dir);
    if (auto record = platform::modification_time(PerchDir(dir).record()); record && newest) newest = std::max(*newest, *record);
    return newest && std::chrono::system_clock::now() - *newest >= kSettleTime;
}

// The record, if there is one, has not been written lately.
bool record_settled(const std::filesystem::path& dir) {
    auto written = platform::modification_time(PerchDir(dir).record());
    return !written || std::chrono::system_clock::now() - *written >= kSettleTime;
}

// Removes a perch that is provably dead: no readable record and nothing changed lately (checked again under the
// spool's write lock), no live listener, no undelivered mail. The directory is renamed aside while the lock is held
// and the spool sealed in the same transaction, so a sender still holding the old spool fails instead of writing
// into a removed perch.
void remove_dead_perch(Findings& doctor, const std::string& id, const std::string& problem) {
    auto dir = doctor.vornery / id;
    auto spool = PerchDir(dir).spool();
    // The seal needs a spool, and a sender may be creating one at this moment.
    if (!platform::exists(spool)) {
        if (auto made = common::spool::open_spool(id, doctor.vornery); !made) {
            doctor.report(problem, false, "kept: " + made.error().message);
            return;
        }
    }
    std::optional<std::filesystem::path> aside;
    std::string kept_because;
    auto sealed = common::spool::seal_if_empty(spool, [&] {
        if (common::types::read_info(PerchDir(dir).record()) || !record_settled(dir)) {
            kept_because = "its record is being written";
            return false;
        }
        if (common::listener::is_listening(id, doctor.vornery, kProbeTimeout)) {
            kept_because = "its listener is live";
            return false;
        }
        auto moved = platform::rename_aside(dir, ".removed-" + id);
        if (!moved) {
            kept_because = "it could not be moved aside: " + moved.error().message;
            return false;
        }
        aside = *moved;
        return true;
    });
    auto put_back = [&](const std::string& why) {
        if (platform::rename_noreplace(*aside, dir)) {
            doctor.report(problem, false, "kept: " + why);
        } else {
            doctor.report(problem, false, why + "; left at " + platform::path_text_lossy(*aside));
        }
    };
    if (!sealed) {
        if (aside) {
            put_back("the spool could not be sealed: " + sealed.error().message);
        } else {
            doctor.report(problem, false, "kept: " + sealed.error().message);
        }
        return;
    }
    if (!*sealed) {
        if (kept_because.empty()) {
            auto waiting = common::spool::undelivered_rows(spool);
            kept_because = waiting ? "its spool holds " + std::to_string(*waiting) + " undelivered message(s)"
                                   : "its spool cannot be read: " + waiting.error().message;
        }
        doctor.report(problem, false, "kept: " + kept_because);
        return;
    }
    // A record written just before the move means the perch was being set up, not dead.
    if (common::types::read_info(PerchDir(*aside).record())) {
        auto lifted = common::spool::unseal(PerchDir(*aside).spool());
        put_back(lifted ? "its record became readable"
                        : "its record became readable, but its spool stays sealed until the next `vorn doctor --fix`: " +
                              lifted.error().message);
        return;
    }
    auto waiting = common::spool::undelivered_rows(PerchDir(*aside).spool());
    if (!waiting || *waiting > 0) {
        doctor.report(problem, false, "moved to " + platform::path_text_lossy(*aside) + " but kept: its spool " +
                                          (waiting ? "holds undelivered mail" : "cannot be read"));
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(*aside, ec);
    doctor.report(problem, !ec, ec ? "moved to " + platform::path_text_lossy(*aside) + " but not deleted: " + ec.message()
                                   : "directory removed");
}

void check_perches(Findings& doctor) {
    std::vector<std::pair<std::string, bool>> unreadable;  // id, settled
    for (const auto& entry : perch::all(doctor.context)) {
        std::error_code ec;
        if (std::filesystem::is_symlink(doctor.vornery / entry.id, ec)) {
            doctor.report("perch " + entry.id + " is a symbolic link", false,
                          "left alone: nothing is written or removed through a link");
            continue;
        }
        bool quiet = settled(doctor.vornery / entry.id);
        bool spool_sound = check_spool_of(doctor, entry.id, entry.record.has_value());
        if (!entry.record && spool_sound) unreadable.emplace_back(entry.id, quiet);
        if (!entry.record && !spool_sound) {
            doctor.report("perch " + entry.id + " has no readable info.json", false,
                          "kept: its spool needs attention first");
        }
    }
    if (unreadable.empty()) return;
    // A record being rewritten in place reads as nothing for a moment; only one that stays unreadable counts.
    std::this_thread::sleep_for(kRecheckPause);
    for (const auto& [id, quiet] : unreadable) {
        if (common::types::read_info(PerchDir(doctor.vornery, id).record())) continue;
        std::string problem = "perch " + id + " has no readable info.json";
        if (common::listener::is_listening(id, doctor.vornery, kProbeTimeout)) {
            doctor.report(problem, false, "left alone: its listener is live");
        } else if (!quiet || !record_settled(doctor.vornery / id)) {
            doctor.report(problem, false, "left alone for now: it changed within the last minute and may be being written");
        } else if (!doctor.fix) {
            doctor.report(problem, false, "run `vorn doctor --fix`");
        } else {
            remove_dead_perch(doctor, id, problem);
        }
    }
}

// Calls `visit` with each regular file directly in `dir` whose extension is `extension` (with its dot); links and
// other entries are passed over. A directory that cannot be listed visits nothing.
template <class Visit>
void each_file(const std::filesystem::path& dir, std::string_view extension, const Visit& visit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator listing(dir, ec);
    if (ec) return;
    std::error_code step;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(step)) {
        if (step) break;
        if (it->path().extension() != extension || it->symlink_status(ec).type() != fs::file_type::regular) continue;
        visit(it->path());
    }
}

void check_pulse_temporaries(Findings& doctor) {
    auto now = std::chrono::system_clock::now();
    each_file(doctor.home.pulses(), ".tmp", [&](const std::filesystem::path& path) {
        // A young temporary file may be a write in progress.
        auto mtime = platform::modification_time(path);
        bool old = mtime && now - *mtime > std::chrono::minutes(1);
        std::error_code ec;
        bool removed = doctor.fix && old && std::filesystem::remove(path, ec);
        doctor.report("stray temporary file " + platform::path_text_lossy(path), removed,
                      doctor.fix ? (removed ? "removed" : "left: it may be a write in progress")
                                 : "run `vorn doctor --fix`");
    });
}

// A saved oversize message was handed over as a preview naming its file; after a week the model that was shown it
// has long read it or never will.
constexpr auto kOversizeMailAge = std::chrono::hours(24 * 7);

void check_oversize_mail(Findings& doctor) {
    auto now = std::chrono::system_clock::now();
    each_file(doctor.home.oversize_mail(), ".txt", [&](const std::filesystem::path& path) {
        auto mtime = platform::modification_time(path);
        if (!mtime || now - *mtime <= kOversizeMailAge) return;
        std::error_code ec;
        bool removed = doctor.fix && std::filesystem::remove(path, ec);
        doctor.report("saved oversize message " + platform::path_text_lossy(path) + " is older than seven days", removed,
                      doctor.fix ? (removed ? "removed" : "could not remove it: " + ec.message())
                                 : "run `vorn doctor --fix` to remove it");
    });
}

// env.VORN and env.LIVE in the host's settings outlive the vorn they name (a deleted build, an uninstalled plugin),
// and every session then starts with a command that is not there.
void check_host_settings(Findings& doctor) {
    auto stale = host_setup::find_stale_settings(doctor.context.host);
    if (!stale) return;
    std::string members;
    for (const auto& member : stale->members) members += (members.empty() ? "env." : " and env.") + member;
    std::string problem = platform::path_text_lossy(stale->file) + ": " + members +
                          (stale->members.size() == 1 ? " names" : " name") + " a missing executable";
    if (!doctor.fix) return doctor.report(problem, false, "run `vorn doctor --fix` to remove them");
    auto removed = host_setup::remove_stale_settings(stale->file);
    doctor.report(problem, removed.has_value(), removed ? "removed" : "left: " + removed.error().message);
}

}  // namespace

int list(const Context& context, bool online_only) {
    auto all = [](const perch::Entry&) { return true; };
    if (!online_only) return list_where(context, false, all, "no perches yet; create one with: vorn setup NAME");
    return list_where(context, true, all, "no perch is online (vorn list shows them all)");
}

int list_working(const Context& context, const std::optional<std::string>& parent_id) {
    if (auto valid = parent_id ? perch::valid_id(*parent_id, "[SELF_ID]") : platform::Result<void>{}; !valid) {
        return failed(valid.error());
    }
    return list_where(
        context, false,
        [&](const perch::Entry& entry) {
            return entry.record && entry.record->state == common::types::PerchState::Working &&
                   (!parent_id || entry.record->parent_id == parent_id);
        },
        parent_id ? "no working perches of " + *parent_id : std::string("no working perches"));
}

int whoami(const Context& context) {
    auto session = perch::session_of(context);
    if (session.empty()) {
        status_line::error("VORN_SESSION_ID is not set, so no perch can be matched to this session");
        return kExitFailure;
    }
    bool found = false;
    for (const auto& entry : in_natural_order(perch::all(context))) {
        if (entry.record && entry.record->session_id == session) {
            platform::out_line(entry.id);
            found = true;
        }
    }
    if (!found) status_line::error("no perch belongs to session " + common::text::printable(session, 80));
    return found ? kExitOk : kExitFailure;
}

// Results: the id of each perch whose process was signalled, on stdout. What happened to each, or for --all one
// summary, on stderr.
int stop(const Context& context, const std::optional<std::string>& id, bool all) {
    if (id.has_value() == all) {
        status_line::error("stop needs either a perch id or --all");
        return kExitUsage;
    }
    if (id) {
        if (auto valid = perch::valid_id(*id, "[ID]"); !valid) return failed(valid.error());
        if (auto known = perch::existing(context, *id); !known) return failed(known.error());
        auto result = stop_one(context, *id);
        switch (result.outcome) {
            case Stopped::Yes:
                platform::out_line(*id);
                status_line::done("stopped " + *id, result.how);
                return kExitOk;
            case Stopped::NotRunning: status_line::note(*id + " was not running" + result.how); return kExitOk;
            case Stopped::Failed: status_line::error("not stopped " + *id + result.how); return kExitFailure;
        }
    }
    std::size_t stopped = 0, idle = 0, failures = 0;
    for (const auto& entry : in_natural_order(perch::all(context))) {
        if (!entry.record) continue;
        auto result = stop_one(context, entry.id);
        switch (result.outcome) {
            case Stopped::Yes:
                ++stopped;
                platform::out_line(entry.id);
                break;
            case Stopped::NotRunning: ++idle; break;
            case Stopped::Failed:
                ++failures;
                status_line::error("not stopped " + entry.id + result.how);
                break;
        }
    }
    std::string summary = "stopped " + count_of(stopped, "perch", "perches") + "; " +
                          count_of(idle, "was", "were") + " not running";
    if (failures > 0) summary += "; " + count_of(failures, "could", "could") + " not be stopped";
    status_line::note(summary);
    return failures > 0 ? kExitFailure : kExitOk;
}

// How long the SessionEnd of a cleared session waits for its waiters to let go of their perches.
constexpr std::chrono::milliseconds kWaiterExit{600};

// The host's waiters of a cleared session serve the old id: they are ended, and let go of their perches (record
// included) before the new session's hooks start, so that its own waiter listens and nothing rewrites the record
// after the perches change hands.
void end_session_waiters(const Context& context, const std::string& session_id) {
    const auto vornery = context.vornery();
    std::vector<std::pair<std::string, std::uint32_t>> ended;
    for (const auto& p : session::perches_of(session_id, vornery)) {
        if (!platform::exists(PerchDir(vornery, p.id).host_waits())) continue;
        if (auto result = end_listener(context, p.id); result.outcome == Stopped::Yes && result.pid) {
            ended.emplace_back(p.id, *result.pid);
        }
    }
    // Let go: its record no longer names it (a released listener writes "BUSY"), or it is gone.
    auto holds = [&](const std::string& id, std::uint32_t pid) {
        auto record = common::types::read_info(PerchDir(vornery, id).record());
        return record && record->pid == common::types::PidValue::number(pid) && platform::process_exists(pid);
    };
    auto until = std::chrono::steady_clock::now() + kWaiterExit;
    for (const auto& [id, pid] : ended) {
        while (holds(id, pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

int cleanup_hooked_session(const Context& context, const hook_payload::HookPayload& payload) {
    if (!context.home) return kExitOk;  // a session that never used vorn: nothing to clean up
    const auto& session_id = *payload.session_id;
    if (payload.reason == "clear") {
        // The conversation goes on under a new id; its SessionStart takes the perches over. Without a link to it
        // they keep this binding, and the new session is told how to take them.
        if (!session_carry::note_cleared(context.vornery(), context.host.host_pid, session_id) && context.trace) {
            platform::err_line("vorn hook: the cleared session's perches stay bound to it: no host process to link");
        }
        end_session_waiters(context, session_id);
        return kExitOk;
    }
    auto cleaned = cleanup::cleanup_session_in(context, session_id, retire_session_workers(context, session_id));
    if (!cleaned && context.trace) platform::err_line("vorn hook: cleanup failed: " + cleaned.error().message);
    return kExitOk;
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
    if (auto cleaned = cleanup::cleanup_session_in(context, session_id, {}); !cleaned) {
        platform::err_line("vorn: " + cleaned.error().message);
        return kExitInternal;
    }
    return kExitOk;
}

int doctor(const Context& context, bool fix) {
    Findings doctor{fix, context.vornery(), *context.home, context};
    check_registry(doctor);
    check_perches(doctor);
    check_pulse_temporaries(doctor);
    check_oversize_mail(doctor);
    check_host_settings(doctor);
    // The findings are the report; the verdict is a remark about it.
    if (doctor.problems == 0) {
        status_line::note("doctor: all good");
        return kExitOk;
    }
    status_line::note("doctor: " + std::to_string(doctor.problems) + " problem(s), " + std::to_string(doctor.fixed) +
                       " fixed");
    return doctor.problems == doctor.fixed ? kExitOk : kExitFailure;
}

}  // namespace vorn::commands
