#include "ops/mail.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string_view>
#include <system_error>

#include "common/delivery.hpp"
#include "common/perch_files.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "platform/platform.hpp"
#include "vorn/hook_context.hpp"

namespace vorn::ops {
namespace {

using Clock = std::chrono::steady_clock;
using common::perch_files::PerchDir;
using common::trace::hook_line;

// How long a hand-over waits for one perch's delivery lock before it passes that perch over.
constexpr std::chrono::milliseconds kLockPatience{500};
// Once the reader has the text, the rows it carries get this long again to be marked, so a mark that has to wait
// briefly does not show them twice.
constexpr std::chrono::milliseconds kMarkBudget{2000};

std::filesystem::path marker(const std::filesystem::path& vornery, const std::string& id) {
    return PerchDir(vornery, id).has_messages();
}

void touch_marker(const std::filesystem::path& vornery, const std::string& id) { PerchDir(vornery, id).mark_has_messages(); }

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

}  // namespace

Clock::time_point Deadline::lock_until() const { return std::min(at, Clock::now() + kLockPatience); }

std::vector<std::string> mail_targets(const std::vector<session::SessionPerch>& perches, const std::optional<std::string>& agent) {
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

namespace {

// Reads the waiting mail of `ids`, renders it, gives it to `take` (which says whether the reader has it, and may
// refuse to take anything at all) and marks exactly what the reader got.
void read_render_mark(const common::context::Home& home, std::vector<std::string> ids, std::size_t cap,
                      const Deadline& deadline, const hook_context::Wording& wording,
                      const std::function<bool(Handed&)>& take) {
    const auto vornery = home.vornery();
    std::sort(ids.begin(), ids.end());  // one lock order for every reader
    std::vector<platform::FileLock> locks;
    ClearedMarkers markers(vornery);
    std::vector<hook_context::PerchMail> mail;
    // Each spool is opened once: read now, marked once the reader has the text.
    std::map<std::string, common::spool::Spool> spools;
    std::vector<std::string> passed_over;
    for (const auto& id : ids) {
        auto lock = common::delivery::acquire_lock_until(id, vornery, deadline.lock_until());
        if (!lock) {
            hook_line("cannot lock " + id + ": " + lock.error().message);
            passed_over.push_back(id);
            continue;
        }
        locks.push_back(std::move(*lock));
        // Cleared before reading: an append after this point leaves the marker again, so nothing is missed.
        std::error_code ec;
        if (std::filesystem::remove(marker(vornery, id), ec)) markers.keep_waiting(id);
        auto spool = common::spool::Spool::open(id, vornery);
        if (!spool) {
            hook_line("cannot open the spool of " + id + ": " + spool.error().message);
            passed_over.push_back(id);
            continue;
        }
        auto rows = spool->read_waiting(false);
        if (!rows) {
            hook_line("cannot read the spool of " + id + ": " + rows.error().message);
            passed_over.push_back(id);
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
        context = hook_context::render(
            mail, cap, [&](const std::string& perch, const hook_context::Message& m) { return spill(home, perch, m); },
            wording);
    } else if (!mail.empty()) {
        hook_line("out of time; the mail stays waiting");
        for (const auto& box : mail) passed_over.push_back(box.perch);
    }
    Handed handed;
    handed.text = std::move(context.text);
    handed.notice = hook_context::user_notice(mail, context);
    handed.left_waiting = context.left_waiting;
    for (const auto& carried : context.carried) {
        auto box = std::find_if(mail.begin(), mail.end(), [&](const auto& m) { return m.perch == carried.perch; });
        hook_context::PerchMail shown{carried.perch, {}};
        for (const auto& m : box->messages) {
            if (std::find(carried.rows.begin(), carried.rows.end(), m.row) != carried.rows.end()) {
                shown.messages.push_back(m);
            }
        }
        handed.carried.push_back(std::move(shown));
    }
    handed.saved = context.saved;
    handed.passed_over = std::move(passed_over);
    if (!take(handed)) return;
    common::sqlite::BusyDeadline marking(Clock::now() + kMarkBudget);
    for (const auto& carried : context.carried) {
        auto spool = spools.find(carried.perch);
        auto marked = spool != spools.end() ? spool->second.mark_delivered(carried.rows)
                                            : common::spool::mark_delivered(carried.perch, carried.rows, vornery);
        if (!marked) {
            hook_line("delivered to the model but not marked, may be shown again: " + marked.error().message);
        }
    }
    for (const auto& box : mail) {
        auto it = std::find_if(context.carried.begin(), context.carried.end(),
                               [&](const auto& c) { return c.perch == box.perch; });
        if (it != context.carried.end() && it->rows.size() == box.messages.size()) markers.all_delivered(box.perch);
    }
}

}  // namespace

void hand_over(const common::context::Home& home, std::vector<std::string> ids, const std::string& preface,
               const Deadline& deadline, const Emit& emit, const hook_context::Wording& wording) {
    const std::size_t cap = hook_context::kContextCap - std::min(preface.size(), hook_context::kContextCap);
    read_render_mark(home, std::move(ids), cap, deadline, wording, [&](Handed& handed) {
        std::string text = preface;
        if (!handed.text.empty()) text += (text.empty() ? "" : "\n\n") + handed.text;
        if (text.empty()) return false;
        if (!emit(text, handed.notice)) {
            hook_line("the context could not be written; the mail stays waiting");
            return false;
        }
        return true;
    });
}

void hand_over(const common::context::Home& home, std::vector<std::string> ids, const Deadline& deadline,
               const hook_context::Wording& wording, const EmitHanded& emit) {
    read_render_mark(home, std::move(ids), hook_context::kContextCap, deadline, wording,
                     [&](Handed& handed) { return emit(handed); });
}

}  // namespace vorn::ops
