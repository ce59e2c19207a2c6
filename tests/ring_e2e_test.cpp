// Through the real binary: a listener registering while another process creates the registry.
#include <sqlite3.h>

#include <optional>
#include <string>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/perch_files.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace ring_e2e::tests {

using namespace std::chrono_literals;

// The first opener of a database switches it to the write-ahead log; SQLite fails a second opener at once, without
// its busy timeout, while the first holds the write lock of that switch. Held here by the test itself: the poll
// (whose registration opens the registry) waits for the lock instead of failing with "database is locked".
VORN_CASE(ring_e2e, a_listener_waits_while_another_process_creates_the_registry) {
    vorn_home::Home home;
    home.setup("alpha");
    const auto registry = common::perch_files::registry(home.vornery());
    CHECK(!platform::exists(registry), "setup made the registry; this case needs a fresh one");
    sqlite3* creator = nullptr;
    CHECK_EQ(sqlite3_open(registry.string().c_str(), &creator), SQLITE_OK);
    struct Close {
        sqlite3* db;
        ~Close() { sqlite3_close(db); }
    } close{creator};
    CHECK_EQ(sqlite3_exec(creator, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto poll = home.spawn({"poll", "alpha", "--pulse-interval", "0"});
    CHECK(!poll.wait_for(400ms).has_value(), "the poll gave up while the registry was being created: ", poll.err());
    CHECK_EQ(sqlite3_exec(creator, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    CHECK(poll.wait_for(10s) == std::optional<int>(0), poll.err());
    CHECK_EQ(poll.out(), "PULSE_TRIGGER\n");
}

}  // namespace ring_e2e::tests
