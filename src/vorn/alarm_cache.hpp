// A poll loop's view of its perch's pulse file: reloaded when the file is replaced, and fired under the pulse
// file's lock so that an alarm added by `new-alarm` while others fire is never lost, and through a journal so
// that a process killed at any point of a firing never fires an alarm twice nor drops one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn::alarm_cache {

// Called after each step of a firing: "journal" (the journal is written), "spooled" (the texts are in the spool)
// and "rewritten" (the pulse file no longer holds the fired entries). The crash tests' build of vorn (vorn-faults)
// installs one that dies at a chosen step; vorn installs none.
using FaultHook = void (*)(std::string_view step);
// Installs the hook (nullptr: none). Not thread-safe: install it before any firing starts.
void set_fault_hook(FaultHook hook);

}  // namespace vorn::alarm_cache

namespace vorn {

// The lock that serialises read-modify-write cycles of a pulse file: "<pulse file>.lock" beside it.
std::filesystem::path pulse_lock_file(const std::filesystem::path& pulse_path);

// Finishes a firing that a killed process left half done (its journal is still there): spools the journal's
// texts that the spool does not hold yet, drops the journaled entries still in the pulse file, then removes the
// journal. Call it with the pulse lock held. Each step looks before it acts, so it may run again, or be killed,
// at any point. An unreadable journal is set aside as "<journal>.bad". Returns false, after an error line on
// stderr, when the journal is still there afterwards: nothing new may fire then.
// The alarms fire into the spool of `id` below `vornery`.
bool complete_interrupted_firing(const std::string& id, const std::filesystem::path& vornery,
                                 const std::filesystem::path& pulse_path);

class AlarmCache {
public:
    // Seconds before due alarms are tried again after their spool write failed.
    static constexpr std::int64_t kRetrySecs = 10;

    // The alarms of `id` in `pulse_path`, fired into its spool below `vornery`.
    AlarmCache(std::string id, std::filesystem::path vornery, std::filesystem::path pulse_path);

    // Finishes an interrupted firing if one is pending, then reloads the entries when the pulse file was
    // replaced since the last load (other identity, modification time or size).
    void refresh();
    // When an entry is due: under the lock, reloads and fires every due entry exactly once. The firing texts are
    // journaled first, spooled in one transaction, the pulse file is rewritten, the journal removed. A failed
    // spool write keeps the alarms, in the file and here, and they are tried again after kRetrySecs.
    void fire_due();
    // The earliest future entry, or the time of the next attempt at alarms that are kept after a failure.
    std::optional<std::int64_t> next_epoch() const;

private:
    // complete_interrupted_firing under the lock; false (and a retry time set) while the journal stays.
    bool settle_journal();

    std::string id_;
    std::filesystem::path vornery_;
    std::filesystem::path path_;
    std::vector<new_alarm::PulseEntry> entries_;
    pulse_store::Stamp stamp_;
    bool loaded_ = false;
    std::optional<std::int64_t> retry_at_;
};

}  // namespace vorn
