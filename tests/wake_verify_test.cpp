// A perch's recorded address outlives a killed poll, and its port may be another program's by the time a sender
// reads it. `send` connects only where the recorded process holds the listening socket: a stranger on the port
// gets no connection and the send says the message is queued; a listener whose holder the system cannot name
// (Wine names none) gets the frame, and the send says so instead of claiming a wake.
#include <optional>
#include <string>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/address_file.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"
#include "vorn_home.hpp"

namespace wake_verify::tests {
namespace {

using namespace std::chrono_literals;
using vorn_home::has;
using vorn_home::Home;

// The process named beside the stranger's port.
enum class Pid { Dead, Live };

struct Expect {
    const char* text;
    bool stranger_reached;
    bool poll_woken;
};

struct Row {
    const char* name;
    std::optional<Pid> file;      // the address file names the stranger's port with this pid; empty: left alone
    std::optional<Pid> registry;  // the registry row does; empty: left alone (the poll's own, or none)
    bool poll;                    // a real poll of alpha waits
    Expect on_linux;
    Expect on_wine;
};

void plant_row(const Home& home, const std::string& address, std::uint32_t pid) {
    auto db = common::listener::open_registry(home.vornery());
    CHECK(db.has_value(), db.error().message);
    auto put = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('alpha', ?1, ?2, '')");
    CHECK(put.has_value(), put.error().message);
    put->bind(1, address).bind(2, std::int64_t{pid});
    CHECK(put->run().has_value());
}

}  // namespace

VORN_CASE(wake_verify, send_wakes_only_a_listener_held_by_the_recorded_process) {
    constexpr const char* kQueued = "vorn: sent to alpha (queued: no listener)";
    constexpr const char* kWoken = "vorn: sent to alpha (woken)";
    constexpr const char* kUnverified = "vorn: sent to alpha (sent: listener not verified)";
    const Row rows[] = {
        {"a killed poll's port, taken by another program", Pid::Dead, Pid::Dead, false,
         {kQueued, false, false}, {kQueued, false, false}},
        {"the address file names a live older process", Pid::Live, std::nullopt, false,
         {kQueued, false, false}, {kUnverified, true, false}},
        {"the registry names a live process", std::nullopt, Pid::Live, false,
         {kQueued, false, false}, {kUnverified, true, false}},
        {"a misleading address file beside the waiting poll's row", Pid::Live, std::nullopt, true,
         {kWoken, false, true}, {kUnverified, true, false}},
        {"the waiting poll", std::nullopt, std::nullopt, true,
         {kWoken, false, true}, {kUnverified, false, true}},
    };
    bool wine = platform::system_name() == "wine";
    // Started before any address file below is written, so the sender takes it for a publisher still running.
    auto live = check::spawn({VORN_SLEEPER_BINARY, "60"});
    for (const auto& row : rows) {
        const auto& expect = wine ? row.on_wine : row.on_linux;
        Home home;
        home.setup("alpha");
        // Another program of the user, listening where alpha's listener was (or is said to be).
        auto stranger = platform::TcpListener::bind_loopback();
        CHECK(stranger.has_value(), stranger.error().message);
        auto address = stranger->local_address().value();
        auto pid_of = [&](Pid pid) { return pid == Pid::Live ? live.pid() : check::unused_pid(); };
        std::optional<platform::Child> poll;
        // A base wait of a minute: a delivery within seconds is the wake-up's doing.
        if (row.poll) poll.emplace(home.poll("alpha", {"--timeout", "60000"}));
        auto file = common::listener::address_file("alpha", home.vornery());
        if (row.file) {
            CHECK(platform::write_file(file, address + " " + std::to_string(pid_of(*row.file)) + "\n").has_value());
        }
        if (row.registry) plant_row(home, address, pid_of(*row.registry));

        auto sent = home.run({"send", "alpha", "bob"}, row.name);
        CHECK_EQ(sent.status, 0, row.name, ": ", sent.err);
        CHECK(has(sent.err, expect.text), row.name, ": ", sent.err);
        CHECK(stranger->wait_readable(0) == expect.stranger_reached, row.name, ": the stranger was ",
              expect.stranger_reached ? "not " : "", "connected to");
        if (expect.poll_woken) {
            CHECK(poll->wait_for(5s) == std::optional<int>(0), row.name, ": the poll was not woken: ", poll->err());
            CHECK_EQ(poll->out(), "--- [INCOMING] message from bob ---\n" + std::string(row.name) + "\n", row.name);
        } else if (!row.poll) {
            CHECK(common::spool::pending_count("alpha", home.vornery()) == 1, row.name, ": the message is not stored");
        }
    }
}

}  // namespace wake_verify::tests
