// The host's hooks: hand waiting mail to the model, wake an idle session, give subagents perches of their own,
// set a session up and resume it. A hook never fails towards the host: every one exits 0 whatever happens
// (the Stop waiter's exit 2 is the host's protocol for waking the session), prints nothing it was not asked
// for, and says what went wrong on standard error only when KIV_TRACE is on.
#include <algorithm>
#include <map>
#include <chrono>
#include <set>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "common/claim.hpp"
#include "common/perch_files.hpp"
#include "common/delivery.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "sqlite/db.hpp"
#include "vorn/commands.hpp"
#include "vorn/hook_context.hpp"
#include "vorn/hook_idle.hpp"
#include "vorn/hook_payload.hpp"
#include "vorn/host_setup.hpp"
#include "vorn/perch.hpp"
#include "vorn/session.hpp"
#include "vorn/session_carry.hpp"
#include "vorn/cleanup.hpp"
#include "vorn/waiting.hpp"

namespace vorn::commands {
namespace {

using common::types::PerchState;
using hook_payload::HookPayload;
using session::SessionPerch;

using Clock = std::chrono::steady_clock;

void trace(const std::string& line) {
    if (common::trace::enabled()) platform::err_line("vorn hook: " + line);
}

// The host waits 10 s for a hook (2 s at session end). Whatever a hook waits for (its payload, a delivery lock held
// by a stalled reader, a busy database) it gives up by this budget, prints nothing and leaves the mail waiting.
constexpr std::chrono::milliseconds kHookBudget{2000};
// How long a hand-over waits for one perch's delivery lock before it passes that perch over.
constexpr std::chrono::milliseconds kLockPatience{500};
// Of the 2 s the host gives its SessionEnd hook, what moving working perches' mail may take.
constexpr std::chrono::milliseconds kSessionEndBudget{1000};
// How long a session started by /clear looks for the note of the session it replaces.
constexpr std::chrono::milliseconds kNoteGrace{200};
// How long the waiter started with a session looks for the session's perch before it gives up.
constexpr std::chrono::milliseconds kStartPatience{3000};
// Once the host has the text, the rows it carries get this long again to be marked, so a mark that has to wait
// briefly does not show them twice.
constexpr std::chrono::milliseconds kMarkBudget{2000};

// The one deadline of a hook run, from its start. While it lives, SQLite connections wait no longer than it.
struct HookDeadline {
    explicit HookDeadline(Clock::time_point until = Clock::now() + kHookBudget) : at(until), busy(until) {}

    Clock::time_point at;
    common::sqlite::BusyDeadline busy;

    bool passed() const { return Clock::now() >= at; }
    // How long to wait for one perch's delivery lock: a perch whose reader stalls while holding it costs the
    // others little.
    Clock::time_point lock_until() const { return std::min(at, Clock::now() + kLockPatience); }
};

// The events whose additionalContext the host hands to the model. Answering any other event, or naming another
// event than the one the hook ran for, makes the host throw the context away.
bool takes_context(const std::optional<std::string>& event) {
    static constexpr std::string_view kEvents[] = {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                   "SubagentStart"};
    return event && std::find(std::begin(kEvents), std::end(kEvents), *event) != std::end(kEvents);
}

using common::perch_files::PerchDir;

std::filesystem::path marker(const std::filesystem::path& vornery, const std::string& id) {
    return PerchDir(vornery, id).has_messages();
}

void touch_marker(const std::filesystem::path& vornery, const std::string& id) { PerchDir(vornery, id).mark_has_messages(); }

// A subagent's hooks carry its agent_id: it gets its own worker's mail and nothing else. Without one, the
// session's own perches and its workers' mail all go to the main context.
std::vector<std::string> mail_targets(const std::vector<SessionPerch>& perches, const std::optional<std::string>& agent) {
    std::vector<std::string> ids;
    for (const auto& p : perches) {
        if (agent) {
            if (session::is_subagent_worker(p) && p.record.agent_id == agent) ids.push_back(p.id);
        } else {
            ids.push_back(p.id);
        }
    }
    return ids;
}

// FNV-1a: a name for a text that stays the same from one run to the next.
std::uint64_t text_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// Saves a message too long for the context where the model can read it. Once the preview is handed over this file
// is the only whole copy, so it lives outside the perch, where retiring or cleaning up the perch does not reach.
// Named for its perch, row and content: a message shown again (or not shown this time) reuses its file, and a
// recreated perch, whose rows are numbered afresh, never overwrites an older one.
std::optional<std::filesystem::path> spill(const common::context::Home& home, const std::string& perch,
                                           const hook_context::Message& m) {
    auto dir = home.oversize_mail();
    if (!platform::create_dirs_private(dir)) return std::nullopt;
    std::string text = (m.from_id.empty() ? std::string() : "from: " + m.from_id + "\n\n") + m.body;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(text_hash(text)));
    auto path = dir / (perch + "-" + std::to_string(m.row) + "-" + hash + ".txt");
    if (platform::exists(path)) {
        auto held = platform::read_file(path);
        if (held && *held == text) return path;
        return std::nullopt;  // not ours to replace; the message waits
    }
    if (platform::write_new_file(path, text)) return path;
    // A write that failed part-way leaves a file that must not be taken for the message next time.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::nullopt;
}

// Markers this hand-over cleared, given back on the way out (an exception included) to every perch still holding
// mail for it: a perch whose mail waits without its marker is passed over by every hook until new mail comes.
class ClearedMarkers {
public:
    explicit ClearedMarkers(const std::filesystem::path& vornery) : vornery_(vornery) {}
    ClearedMarkers(const ClearedMarkers&) = delete;
    ClearedMarkers& operator=(const ClearedMarkers&) = delete;
    ~ClearedMarkers() {
        for (const auto& id : ids_) touch_marker(vornery_, id);
    }

    void keep_waiting(const std::string& id) {
        if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
    }
    void all_delivered(const std::string& id) { std::erase(ids_, id); }

private:
    const std::filesystem::path& vornery_;
    std::vector<std::string> ids_;
};

// Reads the waiting mail of `ids` under their delivery locks, renders it, has `emit` write it, and marks exactly
// the rows the written text carries. A failed write marks nothing; markers come back for whatever still waits.
// Past the deadline only the preface is written and the mail waits for the next hook.
template <class Emit>
void hand_over(const common::context::Home& home, std::vector<std::string> ids, const std::string& preface,
               const HookDeadline& deadline, const Emit& emit) {
    const auto vornery = home.vornery();
    std::sort(ids.begin(), ids.end());  // one lock order for every reader
    std::vector<platform::FileLock> locks;
    ClearedMarkers markers(vornery);
    std::vector<hook_context::PerchMail> mail;
    // Each spool is opened once: read now, marked once the host has the text.
    std::map<std::string, common::spool::Spool> spools;
    for (const auto& id : ids) {
        auto lock = common::delivery::acquire_lock_until(id, vornery, deadline.lock_until());
        if (!lock) {
            trace("cannot lock " + id + ": " + lock.error().message);
            continue;
        }
        locks.push_back(std::move(*lock));
        // Cleared before reading: an append after this point leaves the marker again, so nothing is missed.
        std::error_code ec;
        if (std::filesystem::remove(marker(vornery, id), ec)) markers.keep_waiting(id);
        auto spool = common::spool::Spool::open(id, vornery);
        if (!spool) {
            trace("cannot open the spool of " + id + ": " + spool.error().message);
            continue;
        }
        auto rows = spool->read_waiting(false);
        if (!rows) {
            trace("cannot read the spool of " + id + ": " + rows.error().message);
            continue;
        }
        if (rows->empty()) {
            markers.all_delivered(id);
            continue;
        }
        markers.keep_waiting(id);
        spools.emplace(id, std::move(*spool));
        hook_context::PerchMail box{id, {}};
        for (auto& r : *rows) box.messages.push_back({r.id, std::move(r.from_id), std::move(r.body)});
        mail.push_back(std::move(box));
    }
    hook_context::Context context;
    if (!deadline.passed()) {
        context = hook_context::render(mail, hook_context::kContextCap - std::min(preface.size(), hook_context::kContextCap),
                                       [&](const std::string& perch, const hook_context::Message& m) {
                                           return spill(home, perch, m);
                                       });
    } else if (!mail.empty()) {
        trace("out of time; the mail stays waiting");
    }
    std::string text = preface;
    if (!context.text.empty()) text += (text.empty() ? "" : "\n\n") + context.text;
    if (text.empty()) return;
    if (!emit(text, hook_context::user_notice(mail, context))) {
        trace("the context could not be written; the mail stays waiting");
        return;
    }
    common::sqlite::BusyDeadline marking(Clock::now() + kMarkBudget);
    for (const auto& carried : context.carried) {
        auto spool = spools.find(carried.perch);
        auto marked = spool != spools.end() ? spool->second.mark_delivered(carried.rows)
                                            : common::spool::mark_delivered(carried.perch, carried.rows, vornery);
        if (!marked) {
            trace("delivered to the model but not marked, may be shown again: " + marked.error().message);
        }
    }
    for (const auto& box : mail) {
        auto it = std::find_if(context.carried.begin(), context.carried.end(),
                               [&](const auto& c) { return c.perch == box.perch; });
        if (it != context.carried.end() && it->rows.size() == box.messages.size()) markers.all_delivered(box.perch);
    }
}

// The context goes to the model; `notice`, when there is one, is the line the host shows the user.
bool emit_context(const std::string& event, const std::string& text, const std::string& notice) {
    common::json::Json out = {{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", text}}}};
    if (!notice.empty()) out["systemMessage"] = notice;
    auto rendered = common::json::dump(out);
    return rendered && platform::write_stdout(*rendered + "\n").has_value();
}


std::optional<HookPayload> payload_with_session(const HookDeadline& deadline) {
    auto payload = hook_payload::read_from_stdin(deadline.at);
    if (!payload) return std::nullopt;
    if (!payload->session_id || payload->session_id->empty()) {
        trace("the payload names no session");
        return std::nullopt;
    }
    return payload;
}

// Moves the mail still waiting for a worker into its parent's spool (sender and deferral kept), under the worker's
// delivery lock. Each row is marked in the worker as soon as the parent holds it: a kill between the two repeats
// that one message, never the ones moved before. False when anything could not be moved.
bool move_mail_to_parent(const std::filesystem::path& vornery, const std::string& worker, const std::string& parent,
                         const HookDeadline& deadline) {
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
        trace("cannot move mail of " + worker + " to " + parent + ": " + to.error().message);
        return false;
    }
    for (const auto& row : *rows) {
        if (deadline.passed()) return false;  // the rest stays with the worker, which is then kept
        bool is_deferred = std::none_of(non_deferred->begin(), non_deferred->end(),
                                        [&](const auto& w) { return w.id == row.id; });
        if (auto stored = to->append(row.from_id, row.body, is_deferred); !stored) {
            trace("cannot move mail of " + worker + " to " + parent + ": " + stored.error().message);
            return false;
        }
        if (auto marked = from->mark_delivered({row.id}); !marked) {
            trace("moved to " + parent + " but not marked in " + worker + ": " + marked.error().message);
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
                   const std::vector<SessionPerch>& perches, const HookDeadline& deadline) {
    auto parent = parent_of(worker, perches, vornery);
    bool has_spool = platform::exists(PerchDir(vornery, worker.id).spool());
    if (has_spool) {
        if (!parent || !move_mail_to_parent(vornery, worker.id, *parent, deadline)) {
            auto count = common::spool::pending_count(worker.id, vornery);
            if (!count || *count > 0) {
                trace("worker " + worker.id + " kept: its mail could not be moved");
                return false;
            }
        }
    }
    if (auto removed = cleanup::remove_dir_aside(vornery / worker.id); !removed) {
        trace("cannot remove worker " + worker.id + ": " + removed.error().message);
        return false;
    }
    if (parent) {
        auto pending = common::spool::pending_count(*parent, vornery);
        if (pending && *pending > 0) (void)common::listener::wake(*parent, "", vornery);
    }
    return true;
}

// Removes the session's subagent workers left by an earlier run; lists the rest with their pending counts.
std::string resume_session(const std::filesystem::path& vornery, const std::string& session_id,
                           const HookDeadline& deadline) {
    auto perches = session::perches_of(session_id, vornery);
    for (const auto& p : perches) {
        if (session::is_subagent_worker(p)) (void)retire_worker(vornery, p, perches, deadline);
    }
    perches = session::perches_of(session_id, vornery);
    std::string lines;
    for (const auto& p : perches) {
        auto pending = common::spool::pending_count(p.id, vornery);
        lines += "\n- " + p.id + " (" + std::string(common::types::to_string(p.record.state)) + ", " +
                 (pending ? std::to_string(*pending) : std::string("?")) + " waiting)";
    }
    return lines;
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

// How the session reaches vorn. The executable is named by its path: the env file that defines $VORN is not
// loaded by every host.
struct Intro {
    std::string session_id;
    std::string listing;
    std::string exe;         // absolute, forward slashes
    bool cleared_unlinked;  // began with /clear, and the cleared session could not be told
};

// A session id the shell takes as one word, unquoted.
bool plain_word(std::string_view text) {
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                                std::string_view::npos;
}

std::string session_intro(const Intro& intro) {
    const std::string vorn = "\"" + intro.exe + "\"";
    std::string text = "vorn messaging is on for this session (" + intro.session_id + ").";
    if (intro.listing.empty()) {
        text += "\nNo perch belongs to this session yet. Claim one with: " +
                (plain_word(intro.session_id) ? "VORN_SESSION_ID=" + intro.session_id + " " : std::string()) + vorn +
                " setup NAME";
        if (intro.cleared_unlinked && plain_word(intro.session_id)) {
            text += "\nThis session began with /clear, and vorn could not tell which session was cleared: its perches "
                    "stay bound to it. Take one over with: " +
                    vorn + " poll NAME --session-id " + intro.session_id + " --pulse-interval 1";
        }
    } else {
        text += "\nPerches of this session:" + intro.listing;
    }
    text += "\nSend with: echo \"<text>\" | " + vorn + " send TARGET FROM   (the body comes from standard input)."
            "\nMail for your perches reaches you by itself: at the next prompt, between tool calls, and when idle.";
    return text;
}

// Only an interactive host waits for its Stop hook to wake it; a print-mode run would wait out the hook for
// nothing, so anything but an interactive session ends at once.
bool interactive_host(const Context& context) { return context.host.entrypoint == "cli"; }

// Writes the frames to standard error: the host hands that text to the model as it wakes the session.
platform::Result<void> write_wake_text(const std::vector<common::delivery::Message>& messages) {
    return platform::write_stderr(common::delivery::framed_lines(messages));
}

// Puts this process's pid in the perch record, as a poll does: `list` then shows the waiter, and `stop` and
// session cleanup can prove it is the perch's listener and end it. Releasing the listener writes "BUSY" back.
bool record_waiter(const std::filesystem::path& vornery, const std::string& id) {
    auto info = PerchDir(vornery, id).record();
    auto record = common::types::read_info(info);
    if (!record) return false;
    record->pid = common::types::PidValue::number(platform::process_id());
    return common::types::write_info(info, *record).has_value();
}

// Exit 2 tells the host to wake the session with what the hook wrote to standard error, so it is given only when
// mail was written there; every failure ends with 0, which the host takes quietly.
int wait_for_the_session(const Context& context, const HookPayload& payload) {
    if (!interactive_host(context) || !context.home) return kExitOk;
    const auto vornery = context.vornery();
    auto perches = session::perches_of(*payload.session_id, vornery);
    // At session start the session's other hook may still be carrying its perches over from a cleared session.
    if (payload.hook_event_name == "SessionStart") {
        for (auto until = Clock::now() + kStartPatience; session::primary(perches) == nullptr && Clock::now() < until;) {
            if (platform::stop_wait(std::chrono::milliseconds(100))) return kExitOk;
            perches = session::perches_of(*payload.session_id, vornery);
        }
    }
    const auto* perch = session::primary(perches);
    if (perch == nullptr) return kExitOk;
    const std::string id = perch->id;
    // The host may stop reading before the waiter ends: a write to it then fails and the mail stays waiting.
    platform::ignore_broken_pipes();
    platform::install_stop_signals();
    auto claim = common::listener::claim_listener(id, vornery, std::chrono::milliseconds(0));
    if (!claim || !*claim) return kExitOk;  // someone already listens: they deliver
    const PerchDir files(vornery, id);
    auto marker_file = files.host_waits();
    (void)files.mark_host_waits(platform::process_id());
    struct Unmark {
        std::filesystem::path path;
        ~Unmark() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } unmark{marker_file};
    if (!record_waiter(vornery, id)) {
        trace("cannot record the waiter in the record of " + id);
        return kExitOk;
    }
    auto base = waiting::base_wait(500);
    auto listener = waiting::bind_listener(context, id, base);
    if (!listener) {
        if (auto record = common::types::read_info(PerchDir(vornery, id).record())) {
            record->pid = common::types::PidValue::text("BUSY");
            (void)common::types::write_info(PerchDir(vornery, id).record(), *record);
        }
        return kExitOk;
    }
    auto waited = waiting::wait_for_messages(context, *listener, id, base, std::nullopt, write_wake_text);
    return waited == waiting::Waited::Delivered ? kExitDefer : kExitOk;
}
}  // namespace

namespace {

// Hands the payload session's waiting mail to the model as additional context of the payload's own event. An
// event whose context the host would not pass on gets no answer, and its mail stays waiting.
void hand_mail_to_model(const Context& context, const HookPayload& payload, const HookDeadline& deadline) {
    if (!takes_context(payload.hook_event_name) || !context.home) return;
    // The cheap test first: no marker, no record read and no database opened.
    auto targets = mail_targets(session::perches_with_mail_of(*payload.session_id, context.vornery()), payload.agent_id);
    if (targets.empty()) return;
    const auto& event = *payload.hook_event_name;
    hand_over(*context.home, targets, "", deadline, [&](const std::string& text, const std::string& notice) {
        return emit_context(event, text, notice);
    });
}

}  // namespace

int hook_prompt(const Context& context) {
    HookDeadline deadline;
    if (auto payload = payload_with_session(deadline)) hand_mail_to_model(context, *payload, deadline);
    return kExitOk;
}

// PreToolUse and PostToolUse hand mail over like a prompt. The same command serves Stop and SessionStart: the host
// runs it in the background (async, asyncRewake) and it waits for mail, which wakes an idle session (exit 2, text
// on stderr). The session's mail at start is handed over by plugin-session-start.
int hook_check(const Context& context) {
    const auto until = Clock::now() + kHookBudget;
    std::optional<HookPayload> payload;
    {
        HookDeadline reading(until);
        payload = payload_with_session(reading);
    }
    if (!payload) return kExitOk;
    // The waiter is not bounded: the host runs it in the background and waits for no answer. Run for SessionStart
    // too, it wakes a session that has not had its first turn yet.
    if (payload->hook_event_name == "Stop" || payload->hook_event_name == "SessionStart") {
        return wait_for_the_session(context, *payload);
    }
    HookDeadline deadline(until);
    hand_mail_to_model(context, *payload, deadline);
    return kExitOk;
}

int hook_idle(const Context& context) {
    HookDeadline deadline;
    auto payload = payload_with_session(deadline);
    if (!payload) return kExitOk;
    if (payload->notification_type && *payload->notification_type != "idle_prompt") return kExitOk;
    if (!context.home) return kExitOk;
    for (const auto& p : session::perches_of(*payload->session_id, context.vornery())) {
        if (p.record.state == PerchState::Live) hook_idle::write_more_done_sentinel(context, p.id);
    }
    return kExitOk;
}

int hook_subagent_start(const Context& context) {
    HookDeadline deadline;
    auto payload = payload_with_session(deadline);
    if (!payload || !payload->agent_id || payload->agent_id->empty() || !context.home) return kExitOk;
    const auto vornery = context.vornery();
    auto perches = session::perches_of(*payload->session_id, vornery);
    const auto* parent = session::primary(perches);
    if (parent == nullptr) return kExitOk;
    for (const auto& p : perches) {
        if (p.record.agent_id == payload->agent_id) return kExitOk;  // already has its perch
    }
    for (int n = 1; n < 10000; ++n) {
        auto id = parent->id + "-w" + std::to_string(n);
        if (!common::id_validate::validate_id(id)) return kExitOk;  // would exceed 64 bytes
        // Making the directory is the claim: of subagents starting together, each gets a number of its own.
        auto claimed = claim_dir(vornery / id);
        if (!claimed) {
            trace("cannot set up " + id + ": " + claimed.error().message);
            return kExitOk;
        }
        if (!*claimed) continue;
        // The record names parent and agent from its first write: only such a record makes a perch a worker.
        auto record = common::types::InfoJson::create(id, payload->agent_type.value_or("subagent"), 0,
                                                      *payload->session_id, PerchState::Working, std::nullopt);
        record.pid = common::types::PidValue::text("BUSY");
        record.parent_id = parent->id;
        record.agent_id = *payload->agent_id;
        if (auto written = common::types::write_info(PerchDir(vornery, id).record(), record); !written) {
            trace("cannot set up " + id + ": " + written.error().message);
            return kExitOk;
        }
        if (auto made = perch::create(context, id, record.mode, PerchState::Working, *payload->session_id); !made) {
            trace("cannot set up " + id + ": " + made.error().message);
        }
        return kExitOk;
    }
    return kExitOk;
}

int hook_subagent_stop(const Context& context) {
    HookDeadline deadline;
    auto payload = payload_with_session(deadline);
    if (!payload || !payload->agent_id || !context.home) return kExitOk;
    const auto vornery = context.vornery();
    auto perches = session::perches_of(*payload->session_id, vornery);
    for (const auto& p : perches) {
        if (session::is_subagent_worker(p) && p.record.agent_id == payload->agent_id) {
            (void)retire_worker(vornery, p, perches, deadline);
        }
    }
    return kExitOk;
}

int session_resume(const Context& context) {
    HookDeadline deadline;
    std::optional<std::string> session;
    if (!platform::stdin_is_terminal()) {
        if (auto payload = hook_payload::read_from_stdin(deadline.at); payload && payload->session_id) {
            session = payload->session_id;
        }
    }
    if (!session) session = context.session_id;
    if (!session || session->empty()) {
        platform::err_line("vorn: no session to resume (give the host's payload on stdin or set VORN_SESSION_ID)");
        return kExitOk;
    }
    if (!context.home) return kExitOk;
    auto listing = resume_session(context.vornery(), *session, deadline);
    if (!listing.empty()) platform::out_line("perches of session " + *session + ":" + listing);
    return kExitOk;
}

int plugin_session_start(const Context& context) {
    HookDeadline deadline;
    auto payload = payload_with_session(deadline);
    if (!payload) return kExitOk;
    if (payload->hook_event_name != "SessionStart") {
        // Run for another event, it only hands over mail, and only where the host takes context.
        hand_mail_to_model(context, *payload, deadline);
        return kExitOk;
    }
    Intro intro{*payload->session_id, "", "vorn", false};
    // First, as the session's waiter is looking for these perches meanwhile.
    if (context.home && payload->source == "clear") {
        // The host runs the cleared id's SessionEnd to its end first; a short grace covers a slow disk.
        auto carried = session_carry::carry_over(context.vornery(), context.host.host_pid, *payload->session_id,
                                                 Clock::now() + kNoteGrace);
        if (carried) {
            trace("perches of the cleared session " + *carried + " carried over");
        } else {
            intro.cleared_unlinked = true;
        }
    }
    if (auto exe = platform::current_executable()) {
        // Forward slashes: the export file is read by a shell, where a backslash would need escaping.
        const auto stable = host_setup::stable_executable(context.host, *exe).generic_string();
        host_setup::append_exports(context.host, stable, *payload->session_id);
        host_setup::update_settings(context.host, stable);
        intro.exe = stable;
    }
    auto emit = [&](const std::string& text, const std::string& notice) {
        return emit_context("SessionStart", text, notice);
    };
    if (!context.home) {
        (void)emit(session_intro(intro), "");
        return kExitOk;
    }
    const auto vornery = context.vornery();
    intro.listing = resume_session(vornery, *payload->session_id, deadline);
    auto perches = session::perches_of(*payload->session_id, vornery);
    hand_over(*context.home, mail_targets(perches, std::nullopt), session_intro(intro), deadline, emit);
    return kExitOk;
}

std::optional<HookPayload> hook_payload_from_stdin() {
    if (platform::stdin_is_terminal()) return std::nullopt;
    HookDeadline deadline;
    return payload_with_session(deadline);
}

std::set<std::string> retire_session_workers(const Context& context, const std::string& session_id) {
    std::set<std::string> kept;
    if (!context.home) return kept;
    const auto vornery = context.vornery();
    // The host gives its SessionEnd hook 2 s in all; cleaning up needs the rest.
    HookDeadline deadline(Clock::now() + kSessionEndBudget);
    auto perches = session::perches_of(session_id, vornery);
    for (const auto& p : perches) {
        // Cleanup removes every working perch of the session, whoever made it, so its mail moves first.
        if (p.record.state != PerchState::Working || !platform::exists(PerchDir(vornery, p.id).spool())) continue;
        auto parent = parent_of(p, perches, vornery);
        if (parent && move_mail_to_parent(vornery, p.id, *parent, deadline)) continue;
        auto left = common::spool::pending_count(p.id, vornery);
        if (!left || *left > 0) {
            trace("working perch " + p.id + " kept whole: its mail could not be moved");
            kept.insert(p.id);
        }
    }
    return kept;
}

}  // namespace vorn::commands
