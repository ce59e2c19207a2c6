#include "vorn/alarm_cache.hpp"

#include <algorithm>

#include "common/clock.hpp"

namespace vorn {

std::filesystem::path pulse_lock_file(const std::filesystem::path& pulse_path) {
    auto lock = pulse_path;
    lock += ".lock";
    return lock;
}

AlarmCache::AlarmCache(std::string id) : id_(std::move(id)), path_(new_alarm::pulse_file(id_)) {}

void AlarmCache::refresh() {
    // Stamped before reading: a replacement in between shows as a changed stamp next time.
    auto stamp = pulse_store::stamp(path_);
    if (loaded_ && stamp == stamp_) return;
    entries_ = new_alarm::load_with_mtime(path_).entries;
    stamp_ = stamp;
    loaded_ = true;
}

void AlarmCache::fire_due() {
    auto now = common::clock::now_secs();
    if (std::none_of(entries_.begin(), entries_.end(), [now](const auto& e) { return e.epoch <= now; })) return;
    auto lock = platform::FileLock::acquire(pulse_lock_file(path_));
    if (!lock) platform::err_line("vorn: firing alarms of " + id_ + " without the pulse lock: " + lock.error().message);
    // Reload under the lock: entries added since our last load must survive the rewrite.
    stamp_ = pulse_store::stamp(path_);
    entries_ = new_alarm::load_with_mtime(path_).entries;
    new_alarm::drain_due_into_cache(entries_, id_, path_);
    stamp_ = pulse_store::stamp(path_);
}

}  // namespace vorn
