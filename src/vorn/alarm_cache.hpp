// A poll loop's view of its perch's pulse file: reloaded when the file is replaced, fired under the pulse file's
// lock so that an alarm added by `new-alarm` while others fire is never lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn {

// The lock that serialises read-modify-write cycles of a pulse file: "<pulse file>.lock" beside it.
std::filesystem::path pulse_lock_file(const std::filesystem::path& pulse_path);

class AlarmCache {
public:
    explicit AlarmCache(std::string id);

    // Reloads the entries when the pulse file was replaced since the last load (other identity, modification
    // time or size).
    void refresh();
    // When an entry is due: takes the lock, reloads, fires the due entries and writes the rest back.
    void fire_due();
    std::optional<std::int64_t> next_epoch() const { return new_alarm::next_pulse_epoch(entries_); }

private:
    std::string id_;
    std::filesystem::path path_;
    std::vector<new_alarm::PulseEntry> entries_;
    pulse_store::Stamp stamp_;
    bool loaded_ = false;
};

}  // namespace vorn
