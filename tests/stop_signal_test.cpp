// A stop signal must end a wait promptly, whether it lands during the wait or just before it begins. Installing
// the stop signals is for good in a process, so the platform's waits are probed in a child run of this binary.
#include <csignal>
#include <functional>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/registry.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"
#include "vorn_home.hpp"

namespace platform::tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProbeEnv = "VORN_TEST_STOP_PROBE";

// In the child: every wait starts after the signal was handled, which is the moment a flag check cannot cover.
void probe_waits_after_a_stop() {
    check::ScratchDir scratch;
    auto listener = TcpListener::bind_loopback();
    CHECK(listener.has_value());
    auto port = common::listener::loopback_port(listener->local_address().value());
    CHECK(port.has_value());
    auto client = connect_loopback(*port, 1s);  // connected, and it never sends a byte
    CHECK(client.has_value());
    auto accepted = listener->accept();
    CHECK(accepted.has_value());
    auto lock_path = scratch.path() / "held.lock";
    auto held = FileLock::acquire(lock_path);
    CHECK(held.has_value());

    install_stop_signals();
    std::raise(SIGTERM);
    CHECK(stop_requested());

    struct Row {
        const char* name;
        std::function<bool()> ended_by_stop;  // runs the wait
    };
    const Row rows[] = {
        {"TcpListener::wait_readable", [&] { return !listener->wait_readable(3000); }},
        {"Stream::read_exact",
         [&] {
             char byte;
             auto read = accepted->read_exact({&byte, 1}, Clock::now() + 3s);
             return !read && read.error().kind == ErrorKind::Stopped;
         }},
        // Last: without a stop it never ends, and the parent's time limit ends the run.
        {"FileLock::acquire",
         [&] {
             auto second = FileLock::acquire(lock_path);
             return !second && second.error().kind == ErrorKind::Stopped;
         }},
    };
    int failures = 0;
    for (const auto& row : rows) {
        auto start = Clock::now();
        bool stopped = row.ended_by_stop();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        bool ok = stopped && took < 500;
        failures += !ok;
        out_line(ok ? check::cat(row.name, ": ended by the stop")
                    : check::cat(row.name, ": not ended by the stop, took ", took, " ms"));
    }
    CHECK_EQ(failures, 0);
}

}  // namespace

VORN_CASE(platform, stop_request_ends_waits_begun_after_it) {
    if (env_raw(kProbeEnv)) {
        probe_waits_after_a_stop();
        return;
    }
    Child::Options options;
    options.env = {{kProbeEnv, "1"}};
    auto child = check::spawn({VORN_TESTS_BINARY, "platform::tests::stop_request_ends_waits_begun_after_it",
                               "--exact", "--test-threads", "1", "--nocapture"},
                              options);
    auto status = child.wait_for(15s);
    CHECK(status == std::optional<int>(0), "probe ", status ? "failed" : "hung", ":\n", child.out(), child.err());
}

}  // namespace platform::tests

namespace e2e::tests {

using namespace std::chrono_literals;
using vorn_home::Home;

// SIGTERM releases a poll with a 10-minute base wait within a second, wherever it waits.
VORN_CASE(e2e, sigterm_ends_a_long_poll_within_a_second) {
    struct Row {
        const char* name;
        bool stalled_peer;  // a peer connected and sent nothing: the poll waits on the frame read
    };
    const Row rows[] = {{"idle", false}, {"stalled peer", true}};
    for (const auto& row : rows) {
        Home home;
        home.setup("alpha");
        auto poll = home.poll("alpha", {"--timeout", "600000"});
        std::optional<platform::Stream> peer;
        if (row.stalled_peer) {
            auto address = common::listener::lookup_address("alpha", home.vornery());
            auto port = common::listener::loopback_port(address.value().value());
            peer = platform::connect_loopback(port.value(), 1s).value();
        }
        std::this_thread::sleep_for(200ms);  // into the wait
        poll.send_terminate();
        auto start = std::chrono::steady_clock::now();
        auto status = poll.wait_for(5s);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        CHECK(status == std::optional<int>(1), row.name, ": ", poll.err());
        CHECK(took < 1s, row.name, ": released only after ", took.count(), " ms");
        CHECK(vorn_home::has(poll.err(), "stopped by signal"), row.name, ": ", poll.err());
        auto left = common::listener::lookup_address("alpha", home.vornery());
        CHECK(left && !*left, row.name, ": the registry row must be gone");
    }
}

}  // namespace e2e::tests
