#include "vorn/alarm_cache.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/spool.hpp"
#include "common/trace.hpp"
#include "common/vornery.hpp"

namespace vorn::alarm_cache {
namespace {

FaultHook fault_hook = nullptr;

}  // namespace

void set_fault_hook(FaultHook hook) { fault_hook = hook; }

}  // namespace vorn::alarm_cache

namespace vorn {
namespace {

using new_alarm::PulseEntry;

void fault_point(std::string_view step) {
    if (alarm_cache::fault_hook) alarm_cache::fault_hook(step);
}

std::optional<platform::FileLock> lock_pulses(const std::string& id, const std::filesystem::path& pulse_path) {
    auto lock = platform::FileLock::acquire(pulse_lock_file(pulse_path));
    if (!lock) {
        platform::err_line("vorn: firing alarms of " + id + " without the pulse lock: " + lock.error().message);
        return std::nullopt;
    }
    return std::move(*lock);
}

// One line per failed attempt; the alarms stay where they are.
void report_kept(const std::string& id, const platform::Error& error, std::string_view what = "spool write failed") {
    platform::err_line("[FIRE-ERROR] " + std::string(what) + " for " + id + ": " + error.message +
                       "; kept for the next attempt");
}

// The entries as the file holds them; an unreadable file counts as empty, as for every reader of it.
std::vector<PulseEntry> entries_in(const std::filesystem::path& pulse_path) {
    auto parsed = pulse_store::load(pulse_path);
    return parsed ? std::move(parsed->entries) : std::vector<PulseEntry>{};
}

// Journal, spool, rewrite, unjournal. False when nothing reached the spool; the due entries then stay in the
// file (and in the journal, when it was written, which the next settle completes).
bool fire(const std::string& id, const std::filesystem::path& base, const std::filesystem::path& pulse_path,
          std::int64_t now,
          const std::vector<PulseEntry>& due, const std::vector<PulseEntry>& remaining) {
    bool tracing = common::trace::enabled();
    auto after_id = common::spool::last_message_id(id, base);
    if (!after_id) {
        report_kept(id, after_id.error());
        return false;
    }
    pulse_store::Journal journal{*after_id, {}};
    std::vector<std::string> texts;
    for (const auto& entry : due) {
        if (tracing) platform::err_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " message=" + entry.message);
        texts.push_back(new_alarm::firing_text(now, entry.message));
        journal.fired.push_back({entry, texts.back()});
    }
    if (auto saved = pulse_store::save_journal(pulse_path, journal); !saved) {
        report_kept(id, saved.error(), "cannot journal the firing");
        return false;
    }
    fault_point("journal");
    if (auto spooled = common::spool::spool_messages(id, id, texts, base); !spooled) {
        // The journal stays: should the commit have gone through after all, completing it adds nothing twice.
        report_kept(id, spooled.error());
        return false;
    }
    if (tracing) {
        for (std::size_t i = 0; i < due.size(); ++i) platform::err_line("[FIRE] spooled to " + id);
    }
    fault_point("spooled");
    if (auto saved = pulse_store::save(pulse_path, remaining); !saved) {
        // The journal stays and keeps the fired entries from firing again: the next settle drops them.
        platform::err_line("[FIRE-ERROR] cannot rewrite the pulse file " + pulse_path.string() + ": " +
                           saved.error().message);
        return true;
    }
    fault_point("rewritten");
    if (auto removed = pulse_store::remove_journal(pulse_path); !removed) {
        platform::err_line("[FIRE-ERROR] cannot remove the firing journal: " + removed.error().message);
    }
    return true;
}

}  // namespace

std::filesystem::path pulse_lock_file(const std::filesystem::path& pulse_path) {
    auto lock = pulse_path;
    lock += ".lock";
    return lock;
}

bool complete_interrupted_firing(const std::string& id, const std::filesystem::path& vornery,
                                 const std::filesystem::path& pulse_path) {
    auto journal = pulse_store::load_journal(pulse_path);
    if (!journal) {
        if (journal.error().kind == platform::ErrorKind::NotFound) return true;
        auto path = pulse_store::journal_path(pulse_path);
        if (journal.error().kind != platform::ErrorKind::InvalidData) {
            platform::err_line("[FIRE-ERROR] cannot read the firing journal " + path.string() + ": " +
                               journal.error().message + "; nothing fires until it can be read");
            return false;
        }
        // We write journals whole, so a malformed one is not ours to interpret; firing must not stop for it.
        auto aside = path;
        aside += ".bad";
        auto moved = platform::rename_replace(path, aside);
        auto outcome = moved ? "set aside as " + aside.string() : "cannot set it aside: " + moved.error().message;
        platform::err_line("[FIRE-ERROR] unreadable firing journal " + path.string() + " (" + journal.error().message +
                           "); " + outcome);
        return moved.has_value();
    }
    std::vector<std::string> texts;
    for (const auto& fired : journal->fired) texts.push_back(fired.text);
    auto inserted =
        common::spool::spool_messages_missing(id, id, texts, journal->after_id, vornery);
    if (!inserted) {
        report_kept(id, inserted.error());
        return false;
    }
    // Entries alike are all due together and all journaled together, so the file holds either every journaled
    // entry or none of them: dropping one occurrence per journaled entry is exact.
    auto entries = entries_in(pulse_path);
    bool changed = false;
    for (const auto& fired : journal->fired) {
        auto it = std::find(entries.begin(), entries.end(), fired.entry);
        if (it == entries.end()) continue;
        entries.erase(it);
        changed = true;
    }
    if (changed) {
        if (auto saved = pulse_store::save(pulse_path, entries); !saved) {
            platform::err_line("[FIRE-ERROR] cannot rewrite the pulse file " + pulse_path.string() + ": " +
                               saved.error().message);
            return false;
        }
    }
    if (auto removed = pulse_store::remove_journal(pulse_path); !removed) {
        platform::err_line("[FIRE-ERROR] cannot remove the firing journal: " + removed.error().message);
        return false;
    }
    return true;
}

AlarmCache::AlarmCache(std::string id, std::filesystem::path vornery, std::filesystem::path pulse_path)
    : id_(std::move(id)), vornery_(std::move(vornery)), path_(std::move(pulse_path)) {}

bool AlarmCache::settle_journal() {
    auto lock = lock_pulses(id_, path_);
    if (complete_interrupted_firing(id_, vornery_, path_)) return true;
    retry_at_ = common::clock::epoch_secs().value_or(0) + kRetrySecs;
    return false;
}

void AlarmCache::refresh() {
    auto now = common::clock::epoch_secs();
    bool retry_due = !retry_at_ || (now && *now >= *retry_at_);
    if (retry_due && platform::exists(pulse_store::journal_path(path_))) (void)settle_journal();
    // Stamped before reading: a replacement in between shows as a changed stamp next time.
    auto stamp = pulse_store::stamp(path_);
    if (loaded_ && stamp == stamp_) return;
    entries_ = entries_in(path_);
    stamp_ = stamp;
    loaded_ = true;
}

void AlarmCache::fire_due() {
    // A clock that reads before 1970 fires nothing: every alarm would look due.
    auto clock = common::clock::epoch_secs();
    if (!clock) return;
    auto now = *clock;
    if (retry_at_ && now < *retry_at_) return;
    if (std::none_of(entries_.begin(), entries_.end(), [now](const auto& e) { return e.epoch <= now; })) return;
    auto lock = lock_pulses(id_, path_);
    if (!complete_interrupted_firing(id_, vornery_, path_)) {
        retry_at_ = now + kRetrySecs;
        return;
    }
    // Reload under the lock: entries added since our last load must survive the rewrite.
    stamp_ = pulse_store::stamp(path_);
    entries_ = entries_in(path_);
    now = common::clock::epoch_secs().value_or(now);
    std::vector<PulseEntry> due, remaining;
    for (const auto& entry : entries_) (entry.epoch <= now ? due : remaining).push_back(entry);
    if (due.empty()) {
        retry_at_.reset();
        return;
    }
    if (!fire(id_, vornery_, path_, now, due, remaining)) {
        retry_at_ = now + kRetrySecs;
        return;
    }
    retry_at_.reset();
    entries_ = std::move(remaining);
    stamp_ = pulse_store::stamp(path_);
}

std::optional<std::int64_t> AlarmCache::next_epoch() const {
    auto next = new_alarm::next_pulse_epoch(entries_);
    if (retry_at_ && (!next || *retry_at_ < *next)) return retry_at_;
    return next;
}

}  // namespace vorn
