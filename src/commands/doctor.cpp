// doctor: what is wrong below the vorn home, each finding on one line, and with --fix the repairs that lose no mail.
#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "commands/commands.hpp"
#include "common/perch_files.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/host_setup.hpp"
#include "vorn/perch.hpp"
#include "vorn/status_line.hpp"

namespace vorn::commands {
namespace {

using common::perch_files::PerchDir;

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 300ms;
constexpr auto kRecheckPause = 250ms;
// A perch whose record or directory changed more recently than this may be in the middle of a write.
constexpr auto kSettleTime = std::chrono::minutes(1);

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
