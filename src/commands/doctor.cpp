// doctor: what is wrong below the vorn home, each finding on one line, and with --fix the repairs that lose no mail.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "commands/commands.hpp"
#include "common/clock.hpp"
#include "common/inbound.hpp"
#include "common/outbox.hpp"
#include "common/perch_files.hpp"
#include "common/address_file.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/spool_repair.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/text.hpp"
#include "common/wake.hpp"
#include "ops/list.hpp"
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
        auto line = (repaired ? "fixed: " : "problem: ") + problem + (how.empty() ? "" : " (" + how + ")");
        // One line each, whatever the texts it quotes: SQLite's integrity check reports a line per fault.
        for (auto at = line.find_first_of("\r\n"); at != std::string::npos; at = line.find_first_of("\r\n", at)) {
            line.replace(at, 1, "; ");
        }
        platform::out_line(line);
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
            doctor.report(problem, false, "to move it aside and start an empty one, run `vorn doctor --fix`");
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
            doctor.report(problem, false, "to remove the row, run `vorn doctor --fix`");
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

// The mend of a perch whose record cannot be read: setup writes a new one and keeps the spool as it is.
std::string setup_mend(const std::string& id, std::string_view what = "to write a new record") {
    return std::string(what) + ", run `vorn setup " + id + "`";
}

// The mend of a perch kept with mail in its spool.
std::string mail_kept(std::int64_t waiting, const std::string& id) {
    return "its spool holds " + std::to_string(waiting) + " undelivered message(s); " +
           setup_mend(id, "to write a new record and keep them");
}

// A spool that is no database, or a corrupt one: moved aside whole, what can still be read of it copied out, and
// an empty one started in its place. True when it was replaced.
bool replace_damaged_spool(Findings& doctor, const std::string& id, const std::string& problem) {
    if (!doctor.fix) {
        doctor.report(problem, false,
                      "to move it aside, save the rows it still holds and start an empty one, run `vorn doctor --fix`");
        return false;
    }
    auto replaced = common::spool::replace_damaged_spool(id, doctor.vornery);
    if (!replaced) {
        doctor.report(problem, false, "could not replace it: " + replaced.error().message);
        return false;
    }
    std::string how = "moved to " + platform::path_text_lossy(replaced->damaged) + "; ";
    if (replaced->rows_file) {
        how += "copied the " + std::to_string(replaced->rows) + " row(s) still readable (" +
               std::to_string(replaced->waiting) + " undelivered) to " + platform::path_text_lossy(*replaced->rows_file);
    } else {
        how += "no row could be read from it";
    }
    doctor.report(problem, true, how + "; started an empty spool");
    return true;
}

// Reports what is wrong with a perch's spool and repairs what can be repaired without losing mail. True when the
// spool is sound afterwards (or there is none and the perch has no record either).
bool check_spool_of(Findings& doctor, const std::string& id, bool has_record) {
    if (!platform::exists(PerchDir(doctor.vornery, id).spool())) {
        if (!has_record) return true;
        // A sender or a poll would start a new one; until then nothing shows that mail may have been lost with it.
        std::string problem = "perch " + id + " has no spool.db: any mail that waited in it is gone";
        if (!doctor.fix) {
            doctor.report(problem, false, "to start an empty one, run `vorn doctor --fix`");
        } else if (auto made = common::spool::open_spool(id, doctor.vornery); !made) {
            doctor.report(problem, false, "could not start an empty one: " + made.error().message);
        } else {
            doctor.report(problem, true, "started an empty spool");
        }
        return true;
    }
    auto found = common::spool::check_spool(id, doctor.vornery);
    if (!found) {
        doctor.report("spool of " + id + " cannot be checked: " + found.error().message, false, "");
        return false;
    }
    if (found->damage) {
        return replace_damaged_spool(doctor, id, "spool of " + id + " is damaged: " + *found->damage);
    }
    if (found->wrong_schema) {
        // Not taken for damage: it may be another program's, or a later vorn's.
        doctor.report("spool of " + id + " has the wrong schema: " + *found->wrong_schema, false,
                      "left as it is; nothing in it was changed; to start an empty one instead, move it aside and "
                      "run `vorn setup " + id + "`");
        return false;
    }
    // A removal that was interrupted, or found the perch alive after all, may have left the seal behind.
    if (found->sealed && has_record) {
        std::string problem = "spool of " + id + " refuses new messages: it was sealed for a removal that did not happen";
        if (!doctor.fix) {
            doctor.report(problem, false, "to lift the seal, run `vorn doctor --fix`");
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
        doctor.report(problem, false, "to copy them into a file beside the spool and remove them, run `vorn doctor --fix`");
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
    // Kept after all: the mend is setup's, unless the record has become readable meanwhile.
    auto keep = [&](const std::string& why) {
        bool unreadable = !common::types::read_info(PerchDir(dir).record());
        doctor.report(problem, false, "kept: " + why + (unreadable ? "; " + setup_mend(id) : ""));
    };
    // The seal needs a spool, and a sender may be creating one at this moment.
    if (!platform::exists(spool)) {
        if (auto made = common::spool::open_spool(id, doctor.vornery); !made) return keep(made.error().message);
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
            keep(why);
        } else {
            doctor.report(problem, false, why + "; left at " + platform::path_text_lossy(*aside));
        }
    };
    if (!sealed) {
        if (aside) {
            put_back("the spool could not be sealed: " + sealed.error().message);
        } else {
            keep(sealed.error().message);
        }
        return;
    }
    if (!*sealed) {
        if (!kept_because.empty()) return keep(kept_because);
        auto waiting = common::spool::undelivered_rows(spool);
        if (!waiting) return keep("its spool cannot be read: " + waiting.error().message);
        // Mail that came in since it was counted.
        return doctor.report(problem, false, "kept: " + mail_kept(*waiting, id));
    }
    // A record written just before the move means the perch was being set up, not dead.
    if (common::types::read_info(PerchDir(*aside).record())) {
        auto lifted = common::spool::unseal(PerchDir(*aside).spool());
        put_back(lifted ? "its record became readable"
                        : "its record became readable, but the seal on its spool could not be lifted: " +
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

// True when the perch directory holds a file that doctor saved there for the user (rows copied out of its spool, a
// damaged spool moved aside): removing the perch would take it along.
bool holds_saved_files(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (common::spool::is_kept_for_user(it->path().filename().string())) return true;
    }
    return false;
}

// A perch whose record cannot be read, looked at again after a pause: setup mends it, unless it is provably dead,
// which --fix removes.
void check_unreadable_record(Findings& doctor, const std::string& id, bool quiet) {
    const auto dir = doctor.vornery / id;
    if (common::types::read_info(PerchDir(dir).record())) return;
    std::string problem = "perch " + id + " has no readable info.json";
    auto waiting = common::spool::undelivered_rows(PerchDir(dir).spool());
    if (waiting && *waiting > 0) {
        doctor.report(problem, false, (doctor.fix ? "kept: " : "") + mail_kept(*waiting, id));
    } else if (common::listener::is_listening(id, doctor.vornery, kProbeTimeout)) {
        doctor.report(problem, false, "left alone: its listener is live; " + setup_mend(id));
    } else if (holds_saved_files(dir)) {
        doctor.report(problem, false, std::string(doctor.fix ? "kept: " : "") + "it holds files doctor saved from its spool; " +
                                          setup_mend(id));
    } else if (!quiet || !record_settled(dir)) {
        doctor.report(problem, false, "left alone for now: it changed within the last minute and may be being written; " +
                                          setup_mend(id, "if it stays unreadable"));
    } else if (!doctor.fix) {
        doctor.report(problem, false, "it holds no mail; to remove it, run `vorn doctor --fix`");
    } else {
        remove_dead_perch(doctor, id, problem);
    }
}

void check_perches(Findings& doctor) {
    std::vector<std::pair<std::string, bool>> unreadable;  // id, settled
    for (const auto& entry : perch::all(doctor.context)) {
        std::error_code ec;
        if (std::filesystem::is_symlink(doctor.vornery / entry.id, ec)) {
            doctor.report("perch " + entry.id + " is a symbolic link", false,
                          "left alone: nothing is written or removed through a link; to start a new perch there, "
                          "remove the link and run `vorn setup " + entry.id + "`");
            continue;
        }
        bool quiet = settled(doctor.vornery / entry.id);
        bool spool_sound = check_spool_of(doctor, entry.id, entry.record.has_value());
        if (!entry.record && spool_sound) unreadable.emplace_back(entry.id, quiet);
        if (!entry.record && !spool_sound) {
            doctor.report("perch " + entry.id + " has no readable info.json", false,
                          std::string(doctor.fix ? "kept: " : "") + "its spool needs attention first; then, " +
                              setup_mend(entry.id));
        }
    }
    if (unreadable.empty()) return;
    // A record being rewritten in place reads as nothing for a moment; only one that stays unreadable counts.
    std::this_thread::sleep_for(kRecheckPause);
    for (const auto& [id, quiet] : unreadable) check_unreadable_record(doctor, id, quiet);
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
        if (!mtime || now - *mtime <= std::chrono::minutes(1)) return;
        std::error_code ec;
        // One that went meanwhile counts as removed.
        bool removed = doctor.fix && (std::filesystem::remove(path, ec) || !ec);
        doctor.report("stray temporary file " + platform::path_text_lossy(path), removed,
                      doctor.fix ? (removed ? "removed" : "could not remove it: " + ec.message())
                                 : "to remove it, run `vorn doctor --fix`");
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
                                 : "to remove it, run `vorn doctor --fix`");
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
    if (!doctor.fix) return doctor.report(problem, false, "to remove them, run `vorn doctor --fix`");
    auto removed = host_setup::remove_stale_settings(stale->file);
    doctor.report(problem, removed.has_value(), removed ? "removed" : "left: " + removed.error().message);
}

}  // namespace

// Mail between machines: what has waited in the outbox too long, mail that came for a perch this machine lacks
// (delivered by --fix once the perch exists), and perch names that several machines use.
constexpr auto kOutboxPatience = std::chrono::minutes(10);

void check_federation(Findings& doctor) {
    const auto& root = doctor.home.root;
    const auto dir = common::outbox::federation_dir(root);
    if (!platform::exists(dir)) return;
    const auto now = common::clock::now().value_or(0);
    if (platform::exists(dir / "outbox.db")) {
        auto outbox = common::outbox::Outbox::open(root);
        if (!outbox) {
            doctor.report("the outbox cannot be read: " + outbox.error().message, false, "");
        } else {
            auto oldest = outbox->oldest_unsent();
            auto waiting = outbox->unsent_count();
            if (oldest && *oldest && waiting && now - **oldest > std::chrono::seconds(kOutboxPatience).count()) {
                const bool bridge = common::listener::published_listener(
                                        common::listener::address_file(common::outbox::kFederation, root))
                                        .has_value();
                doctor.report(std::to_string(*waiting) + " message(s) for other machines have waited in the outbox for "
                                  "more than ten minutes",
                              false, bridge ? "vorn-bridge runs but cannot send them: see its log" : "start vorn-bridge");
            }
            if (auto aside = outbox->set_aside_count(); aside && *aside > 0) {
                doctor.report(std::to_string(*aside) + " unreadable row(s) of the outbox were never sent", false,
                              "they stay in " + platform::path_text_lossy(dir / "outbox.db"));
            }
        }
    }
    if (doctor.fix) {
        auto delivered = common::inbound::deliver_set_aside(root, doctor.vornery);
        if (!delivered) {
            doctor.report("mail from other machines that waited for a perch cannot be delivered: " +
                              delivered.error().message, false, "");
        } else if (*delivered > 0) {
            doctor.report(std::to_string(*delivered) + " message(s) from other machines waited for a perch that exists now",
                          true, "delivered");
        }
    }
    auto kept = common::inbound::set_aside_list(root);
    if (!kept) {
        doctor.report("mail set aside from other machines cannot be read: " + kept.error().message, false, "");
    } else {
        for (const auto& entry : *kept) {
            doctor.report("a message from " +
                              (entry.from.empty() ? std::string("another machine") : common::text::printable(entry.from, 140)) +
                              " for " + common::text::printable(entry.target, 64) +
                              " was not delivered: " + common::text::printable(entry.reason, 400),
                          false,
                          entry.awaits_perch ? "create the perch, then run `vorn doctor --fix` to deliver it"
                                             : "kept in " + platform::path_text_lossy(dir / "undeliverable.db"));
        }
    }
    for (const auto& [id, machines] : ops::shared_ids(ops::list(doctor.context, {false, false, std::nullopt, true}))) {
        std::string names;
        for (const auto& m : machines) names += (names.empty() ? "" : ", ") + (m.empty() ? std::string("this machine") : m);
        doctor.report("the perch name " + id + " is used on " + names, false,
                      machines.front().empty() ? "mail to " + id + " stays here; reach another as " + id + "@MACHINE"
                                               : "mail must name the machine: " + id + "@MACHINE");
    }
}

int doctor(const Context& context, bool fix) {
    Findings doctor{fix, context.vornery(), *context.home, context};
    check_registry(doctor);
    check_perches(doctor);
    check_pulse_temporaries(doctor);
    check_oversize_mail(doctor);
    check_host_settings(doctor);
    check_federation(doctor);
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
