#include "common/listener.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"

namespace common::listener::tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t port_of(const PerchListener& listener) {
    return static_cast<std::uint16_t>(std::stoi(listener.address().substr(listener.address().rfind(':') + 1)));
}

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

VORN_CASE(common::listener, frame_table_against_a_real_socket) {
    check::ScratchHome home;
    auto listener = PerchListener::bind("framed", 3s);
    CHECK(listener.has_value(), listener.error());
    struct Row {
        const char* name;
        std::string bytes;
        bool close_after;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"hello", be32(5) + "hello", true, "hello"},
        {"zero length", be32(0), true, ""},
        {"too large", be32(16777217), false, std::nullopt},
        {"invalid utf-8", be32(2) + "\xc3\x28", true, std::nullopt},
        {"closes after two bytes", std::string("\0\0", 2), true, std::nullopt},
        {"stalled peer", be32(5) + "he", false, std::nullopt},
        {"usable afterwards", be32(5) + "again", true, "again"},
    };
    for (const auto& row : rows) {
        auto stream = platform::connect_loopback(port_of(*listener), 1s);
        CHECK(stream.has_value(), row.name, ": ", stream.error().message);
        CHECK(stream->write_all(row.bytes, Clock::now() + 1s).has_value(), row.name);
        std::optional<platform::Stream> held;
        if (row.close_after) {
            stream = platform::Stream();
        } else {
            held = std::move(*stream);
        }
        auto start = Clock::now();
        auto got = listener->blocking_until(start + 10s);
        CHECK(got == row.expected, row.name, ": got ", got.value_or("<none>"));
        CHECK(Clock::now() - start < 2500ms, row.name, ": a misbehaving peer held the waiter too long");
    }
}

VORN_CASE(common::listener, wake_round_trip_and_refusals) {
    check::ScratchHome home;
    auto base = vornery::vornery_dir();
    auto listener = PerchListener::bind("sleeper", 2s);
    CHECK(listener.has_value(), listener.error());
    CHECK(wake("sleeper", "ping", base).has_value());
    CHECK(listener->blocking_until(Clock::now() + 2s) == std::optional<std::string>("ping"));

    auto missing = wake("nobody", "ping", base);
    CHECK(!missing.has_value() && missing.error().kind == platform::ErrorKind::NotFound);
    CHECK(register_address("elsewhere", "10.0.0.1:80", base).has_value());
    auto foreign = wake("elsewhere", "ping", base);
    CHECK(!foreign.has_value() && foreign.error().message.find("non-loopback") != std::string::npos);

    // A row left by a dead listener: the port refuses, which is an error, not a hang.
    {
        auto gone = PerchListener::bind("gone", 1s);
        gone->set_keep(true);
    }
    auto start = Clock::now();
    CHECK(!wake("gone", "ping", base).has_value());
    CHECK(Clock::now() - start < 1500ms);
}

VORN_CASE(common::listener, release_removes_row_and_marks_busy_unless_kept) {
    check::ScratchHome home;
    auto base = vornery::vornery_dir();
    std::filesystem::create_directories(base / "alpha");
    types::InfoJson record{"alpha", "s", "listen", types::PidValue::number(platform::process_id()), "", types::PerchState::Listener, {}, {}, {}};
    CHECK(types::write_info(vornery::info_file("alpha"), record).has_value());
    {
        auto listener = PerchListener::bind("alpha", 500ms);
        CHECK(listener.has_value(), listener.error());
        CHECK(lookup_address("alpha", base)->has_value(), "bound listener must be registered");
    }
    CHECK(!lookup_address("alpha", base)->has_value(), "release must remove the registry row");
    auto after = types::read_info(vornery::info_file("alpha"));
    CHECK(after && after->pid == types::PidValue::text("BUSY"), "release must mark the record BUSY");

    {
        auto kept = PerchListener::bind("kept", 500ms);
        kept->set_keep(true);
    }
    CHECK(lookup_address("kept", base)->has_value(), "keep hands the registration over");
}

// A listener that took over the perch after us owns the row now; our release must leave it.
VORN_CASE(common::listener, release_leaves_a_row_another_process_registered) {
    check::ScratchHome home;
    auto base = vornery::vornery_dir();
    {
        auto listener = PerchListener::bind("alpha", 500ms);
        CHECK(listener.has_value(), listener.error());
        auto db = open_registry(base);
        CHECK(db.has_value());
        auto take_over = db->prepare("UPDATE agents SET address = '127.0.0.1:9', pid = ?1 WHERE id = 'alpha'");
        CHECK(take_over.has_value());
        take_over->bind(1, std::int64_t{check::unused_pid()});
        CHECK(take_over->run().has_value());
    }
    auto row = lookup_address("alpha", base);
    CHECK(row && *row == std::optional<std::string>("127.0.0.1:9"), "the other process's row must stay");
}

}  // namespace common::listener::tests
