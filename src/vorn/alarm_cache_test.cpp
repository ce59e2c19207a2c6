#include "vorn/alarm_cache.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "common/vornery.hpp"
#include "compat/new_alarm_compat.hpp"
#include "compat/spool_compat.hpp"

namespace vorn::alarm_cache::tests {

// Two rewrites within one timestamp tick (ext4 gives them the same mtime) must still reach the cache.
VORN_CASE(vorn::alarm_cache, back_to_back_rewrites_are_noticed) {
    check::ScratchHome home;
    auto path = new_alarm::pulse_file("alpha");
    auto now = new_alarm::now_secs();
    new_alarm::write_back(path, {{now + 1000, "one"}});
    AlarmCache cache("alpha", common::vornery::vornery_dir(), path);
    cache.refresh();
    CHECK(cache.next_epoch() == std::optional(now + 1000));
    auto mtime = std::filesystem::last_write_time(path);
    // Same size and, forced here, the same modification time: only the file's identity tells them apart.
    new_alarm::write_back(path, {{now + 2000, "two"}});
    std::filesystem::last_write_time(path, mtime);
    cache.refresh();
    CHECK(cache.next_epoch() == std::optional(now + 2000), "the cache kept the old file's entries");
}

// A spool held by another writer past the busy timeout: the alarm stays in the file for the next attempt.
VORN_CASE(vorn::alarm_cache, locked_spool_keeps_the_due_alarm) {
    check::ScratchHome home;
    auto path = new_alarm::pulse_file("alpha");
    new_alarm::write_back(path, {{1, "wake up"}});
    auto before = platform::read_file(path);
    CHECK(before.has_value());
    auto vornery = common::vornery::vornery_dir();
    auto holder = common::spool::open_spool("alpha", vornery);
    CHECK(holder.has_value(), holder.error().message);
    CHECK(holder->exec("BEGIN IMMEDIATE").has_value());

    std::string captured;
    auto* previous = platform::set_thread_capture(&captured);
    {
        AlarmCache cache("alpha", common::vornery::vornery_dir(), path);
        cache.refresh();
        cache.fire_due();  // waits out the busy timeout, then gives up
    }
    platform::set_thread_capture(previous);
    CHECK(captured.find("[FIRE-ERROR] spool write failed for alpha: ") != std::string::npos, captured);
    CHECK(captured.find("; kept for the next attempt") != std::string::npos, captured);
    CHECK_EQ(platform::read_file(path).value_or("<unreadable>"), *before, "the alarm must stay in the file");

    CHECK(holder->exec("ROLLBACK").has_value());
    AlarmCache cache("alpha", common::vornery::vornery_dir(), path);
    cache.refresh();
    cache.fire_due();
    auto spooled = common::spool::peek_all("alpha", vornery);
    CHECK(spooled && spooled->size() == 1 && (*spooled)[0].body.ends_with("): wake up"), "fired exactly once");
    CHECK_EQ(platform::read_file(path).value_or("<unreadable>"), "[]");
}

}  // namespace vorn::alarm_cache::tests
