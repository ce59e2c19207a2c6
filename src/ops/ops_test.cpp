/*
 * Exercises the perch and message operations end to end against a scratch context. The first case
 * walks one perch through claim, send, list and stop with the thread's console output captured, so
 * its steps build on each other: the sends need the claimed perch, and the pending count needs
 * both sends. The second case claims the same listener twice.
 */
#include <chrono>
#include <string>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "ops/list.hpp"
#include "ops/perches.hpp"
#include "ops/send.hpp"
#include "ops/stop.hpp"
#include "ops/wait.hpp"
#include "platform/platform.hpp"

namespace vorn::ops::tests {
namespace {

using namespace std::chrono_literals;

// Everything the operations write to the console while `run` runs on this thread.
template <class Run>
std::string console_of(Run run) {
    std::string captured;
    // The initializer installs the new capture and keeps the one it replaced; the destructor puts
    // that one back even when `run` throws, so the thread is not left writing into a dead string.
    struct Restore {
        std::string* previous;
        ~Restore() { platform::set_thread_capture(previous); }
    } restore{platform::set_thread_capture(&captured)};
    run();
    return captured;
}

}  // namespace

// A front-end renders what an operation returns; the operation itself writes nothing, whatever its outcome.
VORN_CASE(vorn::ops, operations_return_their_outcome_and_write_nothing) {
    check::ScratchContext home;
    const auto& context = home.context();
    auto console = console_of([&] {
        auto made = claim_perch(context, {"alpha", "default", common::types::PerchState::Listener, "s1"});
        CHECK(made.has_value(), made.error().message);
        CHECK_EQ(made->filename().string(), std::string("alpha"));

        auto sent = send(context, {"alpha", "bob", "hello", false});
        CHECK(sent.has_value(), sent.error().message);
        CHECK(sent->doorbell == Doorbell::NoListener);
        auto deferred = send(context, {"alpha", "", "later", true});
        CHECK(deferred.has_value() && deferred->doorbell == Doorbell::NotRung);
        // Both stored messages count, the deferred one included: deferring skips the bell, not the
        // spool.
        auto pending = common::spool::pending_count("alpha", home.vornery());
        CHECK(pending.has_value() && *pending == 2);

        // A well-formed name without a perch gives NotFound, while "../x" below fails the id check
        // before any lookup and gives Usage.
        auto missing = send(context, {"nobody", "bob", "x", false});
        CHECK(!missing.has_value() && missing.error().kind == platform::ErrorKind::NotFound);
        auto invalid = send(context, {"../x", "bob", "x", false});
        CHECK(!invalid.has_value() && invalid.error().kind == platform::ErrorKind::Usage);

        auto listing = list(context, {});
        CHECK_EQ(listing.perches.size(), std::size_t{1});
        CHECK_EQ(listing.perches[0].id, std::string("alpha"));
        CHECK(list(context, {true, false, std::nullopt}).perches.empty());  // nobody listens

        // Claiming a perch starts no listener, so there is no process to stop.
        auto stopped = stop_perch(context, "alpha");
        CHECK(stopped.outcome == StopResult::Outcome::NotRunning);
    });
    CHECK_EQ(console, std::string());
}

// A second listener for a perch is refused with a message naming who holds it, and the first keeps the claim.
VORN_CASE(vorn::ops, a_perch_has_one_listener) {
    check::ScratchContext home;
    const auto& context = home.context();
    CHECK(claim_perch(context, {"alpha", "default", common::types::PerchState::Listener, ""}).has_value());
    // The first result stays in scope while the second claim is tried.
    auto first = claim_listener(context, "alpha", Patience::None);
    CHECK(first.has_value(), first.error().message);
    auto second = claim_listener(context, "alpha", Patience::None);
    CHECK(!second.has_value());
    CHECK(second.error().message.find("already has a listener") != std::string::npos, second.error().message);
}

}  // namespace vorn::ops::tests
