#include "vorn/alarm_cache.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"

namespace vorn::alarm_cache::tests {

// Two rewrites within one timestamp tick (ext4 gives them the same mtime) must still reach the cache.
VORN_CASE(vorn::alarm_cache, back_to_back_rewrites_are_noticed) {
    check::ScratchHome home;
    auto path = new_alarm::pulse_file("alpha");
    auto now = new_alarm::now_secs();
    new_alarm::write_back(path, {{now + 1000, "one"}});
    AlarmCache cache("alpha");
    cache.refresh();
    CHECK(cache.next_epoch() == std::optional(now + 1000));
    auto mtime = std::filesystem::last_write_time(path);
    // Same size and, forced here, the same modification time: only the file's identity tells them apart.
    new_alarm::write_back(path, {{now + 2000, "two"}});
    std::filesystem::last_write_time(path, mtime);
    cache.refresh();
    CHECK(cache.next_epoch() == std::optional(now + 2000), "the cache kept the old file's entries");
}

}  // namespace vorn::alarm_cache::tests
