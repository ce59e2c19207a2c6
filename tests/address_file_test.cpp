// The address a listener publishes beside its perch is only a shortcut for senders. Whatever stands at that path
// instead (a FIFO, a link to a device or to some other address, a huge file), `send` finishes at once, the
// message is stored, and the poll is still woken, through the registry.
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/address_file.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace address_file::tests {
namespace {

using namespace std::chrono_literals;
using vorn_home::has;
using vorn_home::Home;

struct Planted {
    std::string what;
    // Puts something at `file` (which is gone); `decoy` is a complete address line naming a listener that is
    // not the poll's, for plants that a sender could take for the real thing.
    std::function<void(const Home& home, const std::filesystem::path& file, const std::string& decoy)> plant;
};

void make_fifo(const std::filesystem::path& file) {
    auto made = check::spawn({"/usr/bin/mkfifo", file.string()});
    CHECK(made.wait_for(10s) == std::optional<int>(0), "mkfifo: ", made.err());
}

// Replaces alpha's published address by the plant while its poll waits, then sends alpha a message.
void send_survives(const Planted& planted) {
    Home home;
    home.setup("alpha");
    // A listener nobody serves: a sender that believes a planted address knocks here instead of at the poll.
    auto decoy = platform::TcpListener::bind_loopback();
    CHECK(decoy.has_value(), decoy.error().message);
    auto decoy_address = decoy->local_address();
    CHECK(decoy_address.has_value());
    // Our own pid passes the sender's "the publisher still runs and started before the file" check.
    auto decoy_line = *decoy_address + " " + std::to_string(platform::process_id()) + "\n";

    // A base wait of a minute: a delivery within seconds is the wake-up's doing, not the periodic look.
    auto poll = home.poll("alpha", {"--timeout", "60000"});
    auto file = common::listener::address_file("alpha", home.vornery());
    for (int i = 0; i < 500 && !platform::exists(file); ++i) std::this_thread::sleep_for(10ms);
    CHECK(platform::exists(file), "the poll never published its address");
    std::filesystem::remove(file);
    planted.plant(home, file, decoy_line);

    auto send = home.spawn({"send", "alpha", "bob"}, "past " + planted.what);
    // Bounded for the test's own sake: a sender stuck on the plant is killed, and the case fails.
    auto status = send.wait_for(10s);
    if (!status) send.send_kill();
    CHECK(status == std::optional<int>(0), planted.what, ": send must finish and succeed (status ",
          status ? std::to_string(*status) : std::string("still running after 10 s"), "): ", send.err());
    CHECK(has(send.err(), "vorn: sent to alpha " + vorn_home::woken()), planted.what, ": ", send.err());
    CHECK(!decoy->wait_readable(0), planted.what, ": the sender trusted the planted address");
    auto polled = poll.wait_for(5s);
    CHECK(polled == std::optional<int>(0), planted.what, ": the poll was not woken (or could not finish): ",
          poll.err());
    CHECK_EQ(poll.out(), "--- [INCOMING] message from bob ---\npast " + planted.what + "\n", planted.what);
}

}  // namespace

VORN_CASE(address_file, send_is_neither_stalled_nor_misled_by_a_special_address_file) {
    check::only_on({"linux"}, "FIFOs, /dev/zero and symbolic links in the home are Linux's (Wine makes no links)");
    const Planted rows[] = {
        {"a FIFO", [](const Home&, const auto& file, const auto&) { make_fifo(file); }},
        {"a link to /dev/zero", [](const Home&, const auto& file, const auto&) {
             std::filesystem::create_symlink("/dev/zero", file);
         }},
        {"a link to a valid address file", [](const Home& home, const auto& file, const auto& decoy) {
             auto elsewhere = home.scratch.path() / "elsewhere";
             CHECK(platform::write_file(elsewhere, decoy).has_value());
             std::filesystem::create_symlink(elsewhere, file);
         }},
    };
    for (const auto& row : rows) send_survives(row);
}

VORN_CASE(address_file, send_refuses_an_oversized_address_file) {
    // Well-formed but a mebibyte long: the port's digits are led by zeros. Read whole, it would send the
    // wake-up to the decoy.
    send_survives({"a file of 1 MiB", [](const Home&, const auto& file, const std::string& decoy) {
                       constexpr std::size_t kSize = 1 << 20;
                       auto colon = decoy.find(':') + 1;
                       auto padded = decoy.substr(0, colon) + std::string(kSize - decoy.size(), '0') +
                                     decoy.substr(colon);
                       CHECK_EQ(padded.size(), kSize);
                       CHECK(platform::write_file(file, padded).has_value());
                   }});
}

}  // namespace address_file::tests
