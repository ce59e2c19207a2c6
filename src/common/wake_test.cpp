#include "common/wake.hpp"

#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/address_file.hpp"
#include "common/listener.hpp"
#include "common/registry.hpp"
#include "platform/socket_id.hpp"
#include "testing/child.hpp"

namespace common::listener::tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

VORN_CASE(common::listener, wake_round_trip_and_refusals) {
    check::ScratchContext home;
    auto base = home.vornery();
    auto listener = PerchListener::bind_in("sleeper", base, 2s);
    CHECK(listener.has_value(), listener.error().message);
    CHECK(wake("sleeper", "ping", base).has_value());
    CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"));

    auto missing = wake("nobody", "ping", base);
    CHECK(!missing.has_value() && missing.error().kind == platform::ErrorKind::NotFound);
    CHECK(register_address("elsewhere", "10.0.0.1:80", base).has_value());
    auto foreign = wake("elsewhere", "ping", base);
    CHECK(!foreign.has_value() && foreign.error().message.find("non-loopback") != std::string::npos);

    // A row left by a dead listener: the port refuses, which is an error, not a hang.
    {
        auto gone = PerchListener::bind_in("gone", base, 1s);
        gone->set_keep(true);
    }
    auto start = Clock::now();
    CHECK(!wake("gone", "ping", base).has_value());
    CHECK(Clock::now() - start < 1500ms);
}

// The published address spares senders the registry, but only while it is whole and its process lives; in
// every other case the wake still reaches the perch through its registry row, and never another listener.
VORN_CASE(common::listener, wake_falls_back_to_the_registry_when_the_published_address_is_in_doubt) {
    check::ScratchContext home;
    auto base = home.vornery();
    std::filesystem::create_directories(base / "alpha");
    std::filesystem::create_directories(base / "other");
    auto listener = PerchListener::bind_in("alpha", base, 2s);
    CHECK(listener.has_value(), listener.error().message);
    auto other = PerchListener::bind_in("other", base, 100ms);
    CHECK(other.has_value(), other.error().message);
    auto file = address_file("alpha", base);
    auto published = published_listener(file);
    CHECK(published && published->address == listener->address() && published->pid == platform::process_id());
    CHECK(published->socket == platform::listening_socket_id(*loopback_port(listener->address())));

    auto pid = std::to_string(platform::process_id());
    auto dead = std::to_string(check::unused_pid());
    const std::string cases[] = {
        "",                                          // empty
        "garbage\n",                                 // no address
        listener->address() + " " + pid,             // torn: no line feed
        "127.0.0.1:1 " + pid + "\n",                 // nothing listens there
        "10.0.0.1:80 " + pid + "\n",                 // not loopback
        other->address() + " " + dead + "\n",        // its process is gone; the port is someone else's now
    };
    for (const auto& content : cases) {
        CHECK(platform::write_file(file, content).has_value());
        auto woken = wake("alpha", "ping", base);
        CHECK(woken.has_value(), "file '", content, "': ", woken ? "" : woken.error().message);
        CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"), "file '", content, "'");
        CHECK(!other->blocking_until(Clock::now()).has_value(), "file '", content, "' reached the other listener");
    }
    // The listener died without withdrawing its file and its pid now names a process started after the file
    // was written: that process may own any port.
    {
        auto reused = platform::Child::spawn({VORN_SLEEPER_BINARY, "30"}, {});
        CHECK(reused.has_value(), reused ? "" : reused.error().message);
        CHECK(platform::write_file(file, other->address() + " " + std::to_string(reused->pid()) + "\n").has_value());
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 10s);
        auto woken = wake("alpha", "ping", base);
        CHECK(woken.has_value(), woken ? "" : woken.error().message);
        CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"), "reused pid");
        CHECK(!other->blocking_until(Clock::now()).has_value(), "a reused pid's port got the wake");
        reused->send_kill();
        CHECK(reused->wait_for(5s).has_value());
    }
    std::filesystem::remove(file);
    CHECK(wake("alpha", "ping", base).has_value(), "no file: through the registry");
    CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"));
}

// Where the system names sockets, a published socket that still listens at its port settles who listens there
// without asking the pid; a socket that does not is asked of the pid, as a file without one is.
VORN_CASE(common::listener, a_published_socket_identity_settles_the_holder_and_a_stale_one_does_not) {
    check::only_on({"linux"}, "Windows names a socket's owner, not the socket");
    check::ScratchContext home;
    auto base = home.vornery();
    std::filesystem::create_directories(base / "alpha");
    auto listener = PerchListener::bind_in("alpha", base, 2s);
    CHECK(listener.has_value(), listener.error().message);
    auto port = *loopback_port(listener->address());
    auto socket = platform::listening_socket_id(port);
    CHECK(socket.has_value(), "the kernel named no socket at the listener's port");
    auto other = platform::TcpListener::bind_loopback();
    CHECK(other.has_value());
    CHECK(platform::listening_socket_id(*loopback_port(*other->local_address())) != socket, "two sockets, one id");
    std::uint16_t closed = 0;
    {
        auto gone = platform::TcpListener::bind_loopback();
        CHECK(gone.has_value());
        closed = *loopback_port(*gone->local_address());
    }
    CHECK(!platform::listening_socket_id(closed).has_value(), "an id where nothing listens");

    // A living process that holds no socket stands in the file for the listener, and the registry names nobody:
    // only the socket's identity can vouch for the address.
    auto bystander = platform::Child::spawn({VORN_SLEEPER_BINARY, "30"}, {});
    CHECK(bystander.has_value(), bystander ? "" : bystander.error().message);
    std::this_thread::sleep_for(20ms);  // the file is written after the bystander started
    CHECK(unregister_address("alpha", base).has_value());
    auto file = address_file("alpha", base);
    auto line = [&](std::uint64_t id) {
        return listener->address() + " " + std::to_string(bystander->pid()) + " " + std::to_string(id) + "\n";
    };
    CHECK(platform::write_file(file, line(*socket)).has_value());
    auto woken = wake("alpha", "ping", base);
    CHECK(woken && *woken == Woken::Verified, woken ? "unverified" : woken.error().message);
    CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"));

    CHECK(platform::write_file(file, line(*socket + 1)).has_value());
    auto stale = wake("alpha", "ping", base);
    CHECK(!stale.has_value() && stale.error().kind == platform::ErrorKind::NotFound,
          stale ? "a socket that is not the one published was trusted" : stale.error().message);
    CHECK(!listener->blocking_until(Clock::now()).has_value());
    bystander->send_kill();
    CHECK(bystander->wait_for(5s).has_value());
}

}  // namespace common::listener::tests

namespace common::listener::tests {

// A long-running sender's kept registry connection answers as a fresh one does: rows registered and removed after
// it was opened, and a registry the doctor replaced (the path then names another file).
VORN_CASE(common::listener, a_kept_registry_connection_follows_the_rows_and_a_replaced_registry) {
    check::ScratchContext home;
    auto base = home.vornery();
    std::filesystem::create_directories(base / "alpha");
    HeldLookup kept(base);
    auto none = kept.listener("alpha");
    CHECK(none.has_value() && !none->has_value());

    auto listener = PerchListener::bind_in("alpha", base, 2s);
    CHECK(listener.has_value(), listener.error().message);
    std::filesystem::remove(address_file("alpha", base));  // the registry only
    auto found = kept.listener("alpha");
    CHECK(found && *found && (*found)->address == listener->address());
    CHECK(wake("alpha", "ping", base, &kept).has_value());
    CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"));

    // Moved aside for an empty registry: the kept connection must not answer from the old file.
    auto aside = replace_damaged_registry(base);
    CHECK(aside.has_value(), aside ? "" : aside.error().message);
    auto after = kept.listener("alpha");
    CHECK(after.has_value() && !after->has_value(), "the old registry's row was still found");
    auto missed = wake("alpha", "ping", base, &kept);
    CHECK(!missed.has_value() && missed.error().kind == platform::ErrorKind::NotFound);
    CHECK(register_address("alpha", listener->address(), base).has_value());
    CHECK(wake("alpha", "pong", base, &kept).has_value());
    CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("pong"));
    CHECK(unregister_address("alpha", base).has_value());
    auto gone = kept.listener("alpha");
    CHECK(gone.has_value() && !gone->has_value(), "a removed row was still found");
}

}  // namespace common::listener::tests

namespace common::listener::tests {

// The wall clock may be set back (or slewed) after a listener started, so that its own address file seems older
// than the process: the socket it named, still listening, vouches for it; a socket that is not there does not.
// A listener without a registry row (the bridge) is reached only through the file.
VORN_CASE(common::listener, a_listener_whose_file_seems_older_than_its_process_is_still_reached) {
    check::only_on({"linux"}, "Windows names a socket's owner, not the socket");
    check::ScratchContext home;
    const auto dir = home.path() / "bridge";
    std::filesystem::create_directories(dir);
    auto socket = platform::TcpListener::bind_loopback();
    CHECK(socket.has_value());
    const auto address = *socket->local_address();
    const auto id = platform::listening_socket_id(*loopback_port(address));
    CHECK(id.has_value(), "the kernel named no socket at the listener's port");
    const auto file = dir / ".listen-address";
    const auto pid = std::to_string(platform::process_id());
    const auto an_hour_before = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    CHECK(platform::write_file(file, address + " " + pid + " " + std::to_string(*id) + "\n").has_value());
    std::filesystem::last_write_time(file, an_hour_before);
    auto woken = wake_published(file, "");
    CHECK(woken && *woken == Woken::Verified, woken ? "unverified" : woken.error().message);

    CHECK(platform::write_file(file, address + " " + pid + " " + std::to_string(*id + 1) + "\n").has_value());
    std::filesystem::last_write_time(file, an_hour_before);
    auto stale = wake_published(file, "");
    CHECK(!stale.has_value() && stale.error().kind == platform::ErrorKind::NotFound);
}

}  // namespace common::listener::tests
