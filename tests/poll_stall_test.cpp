// A poll whose reader stops reading gives up its write in bounded time: it lets go of the perch's delivery lock
// (which every hook of the host session waits on), marks nothing, says so, and leaves the mail waiting.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/delivery.hpp"
#include "common/spool.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace poll_stall::tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn_home::has;
using vorn_home::Home;

// Whether someone holds the lock right now (taking it for a moment when no one does).
bool held(const std::filesystem::path& lock) {
    auto taken = platform::FileLock::try_acquire(lock);
    CHECK(taken.has_value(), taken.error().message);
    return !taken->has_value();
}

}  // namespace

// Takes about ten seconds: the poll's own bound on one delivery step.
VORN_CASE(poll_stall, a_reader_that_stops_reading_cannot_hold_the_mail) {
    Home home;
    home.setup("alpha");
    // Nobody reads this poll's output until the end: the child's pipes are pumped only inside wait_for.
    auto poll = home.poll("alpha");
    // Several times what a pipe holds, so the poll's write cannot finish.
    std::string body;
    while (body.size() < 300 * 1024) body += "a line of mail that nobody reads " + std::to_string(body.size()) + "\n";
    body.pop_back();
    auto sent = home.run({"send", "alpha", "bob"}, body);
    CHECK_EQ(sent.status, 0, sent.err);

    auto lock = common::delivery::lock_file("alpha", home.vornery());
    auto start = Clock::now();
    while (!held(lock) && Clock::now() - start < 10s) std::this_thread::sleep_for(20ms);
    CHECK(held(lock), "the poll never began delivering");
    start = Clock::now();
    while (held(lock) && Clock::now() - start < 20s) std::this_thread::sleep_for(100ms);
    CHECK(!held(lock), "a poll whose reader stopped reading still holds the delivery lock after 20 s");
    auto waiting = common::spool::pending_count("alpha", home.vornery());
    CHECK(waiting.has_value() && *waiting == 1, "the message must stay waiting");

    auto status = poll.wait_for(10s);
    CHECK(status == std::optional<int>(1), poll.err());
    const std::string says = "cannot deliver the messages of alpha: the reader did not take them within 10 s; "
                             "they stay waiting";
    CHECK(has(poll.err(), says), poll.err());
    CHECK_EQ(std::count(poll.err().begin(), poll.err().end(), '\n'), 1, poll.err());
    // The next reader gets the whole message.
    auto next = home.run({"poll", "alpha"});
    CHECK_EQ(next.status, 0, next.err);
    CHECK_EQ(next.out, "--- [INCOMING] message from bob ---\n" + body + "\n");
}

}  // namespace poll_stall::tests
