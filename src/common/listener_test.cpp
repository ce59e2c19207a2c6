/*
 * Drives real listeners in scratch homes, covering what a peer can send and what release leaves
 * behind. The frame cases share one listener, so each also shows that the one before did no
 * lasting harm. The release cases put the listener in an inner scope, change the registry or the
 * address file while it lives, and inspect both after its destructor has run.
 */
#include "common/listener.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/address_file.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"
#include "testing/child.hpp"

namespace common::listener::tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t port_of(const PerchListener& listener) {
    return static_cast<std::uint16_t>(std::stoi(listener.address().substr(listener.address().rfind(':') + 1)));
}

// Builds the four-byte length prefix, highest byte first: 5 becomes 00 00 00 05, and 16777217
// becomes 01 00 00 01.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

VORN_CASE(common::listener, frame_table_against_a_real_socket) {
    check::ScratchContext home;
    auto base = home.vornery();
    auto listener = PerchListener::bind_in("framed", base, 3s);
    CHECK(listener.has_value(), listener.error().message);
    // One peer's behaviour: the raw bytes it writes, whether it then hangs up, and the text the
    // waiter should return. An empty string and nullopt are different outcomes here.
    struct Row {
        const char* name;
        std::string bytes;
        bool close_after;
        std::optional<std::string> expected;
    };
    // The oversized row sends only a prefix, one above 16 MiB, so it has to be refused on the
    // length alone. In the UTF-8 row, c3 opens a two-byte sequence that 28 cannot continue. The
    // two zero bytes need an explicit length, since a plain literal would end at the first.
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
        // Connecting and writing before the wait works on one thread because the system queues the
        // connection and its bytes until the listener accepts.
        auto stream = platform::connect_loopback(port_of(*listener), 1s);
        CHECK(stream.has_value(), row.name, ": ", stream.error().message);
        CHECK(stream->write_all(row.bytes, Clock::now() + 1s).has_value(), row.name);
        std::optional<platform::Stream> held;
        if (row.close_after) {
            // Assigning an empty stream drops the old one and closes the connection, while the
            // bytes already written stay readable for the listener.
            stream = platform::Stream();
        } else {
            // Keeps the connection open past the wait, so the listener meets a silent peer and not
            // an end of stream.
            held = std::move(*stream);
        }
        auto start = Clock::now();
        auto got = listener->blocking_until(start + 10s);
        CHECK(got == row.expected, row.name, ": got ", got.value_or("<none>"));
        // The bound is below both the 3 s base timeout and the 10 s deadline, so a stalled peer
        // has to be given up sooner than either.
        CHECK(Clock::now() - start < 2500ms, row.name, ": a misbehaving peer held the waiter too long");
    }
}

VORN_CASE(common::listener, release_removes_row_and_marks_busy_unless_kept) {
    check::ScratchContext home;
    auto base = home.vornery();
    std::filesystem::create_directories(base / "alpha");
    types::InfoJson record{"alpha", "s", "listen", types::PidValue::number(platform::process_id()), "", types::PerchState::Listener, {}, {}, {}};
    // The record must exist before the release, which only rewrites one it can read.
    CHECK(types::write_info(base / "alpha" / "info.json", record).has_value());
    {
        auto listener = PerchListener::bind_in("alpha", base, 500ms);
        CHECK(listener.has_value(), listener.error().message);
        CHECK(lookup_address("alpha", base)->has_value(), "bound listener must be registered");
    }
    CHECK(!lookup_address("alpha", base)->has_value(), "release must remove the registry row");
    auto after = types::read_info(base / "alpha" / "info.json");
    CHECK(after && after->pid == types::PidValue::text("BUSY"), "release must mark the record BUSY");

    {
        auto kept = PerchListener::bind_in("kept", base, 500ms);
        kept->set_keep(true);
    }
    CHECK(lookup_address("kept", base)->has_value(), "keep hands the registration over");
}

// A listener that took over the perch after us owns the row now; our release must leave it.
VORN_CASE(common::listener, release_leaves_a_row_another_process_registered) {
    check::ScratchContext home;
    auto base = home.vornery();
    {
        auto listener = PerchListener::bind_in("alpha", base, 500ms);
        CHECK(listener.has_value(), listener.error().message);
        // Declared after the listener, the connection and its statement are destroyed before it,
        // so neither is open when release touches the registry.
        auto db = open_registry(base);
        CHECK(db.has_value());
        auto take_over = db->prepare("UPDATE agents SET address = '127.0.0.1:9', pid = ?1 WHERE id = 'alpha'");
        CHECK(take_over.has_value());
        // Release removes a row only under this process's pid, so changing the pid is what
        // protects the row.
        take_over->bind(1, std::int64_t{check::unused_pid()});
        CHECK(take_over->run().has_value());
    }
    auto row = lookup_address("alpha", base);
    CHECK(row && *row == std::optional<std::string>("127.0.0.1:9"), "the other process's row must stay");
}

// The address file is withdrawn with the registry row, and stays with it when the registration is handed over;
// a file another listener wrote since is left alone.
VORN_CASE(common::listener, release_withdraws_only_its_own_published_address) {
    check::ScratchContext home;
    auto base = home.vornery();
    for (const char* id : {"alpha", "kept", "taken"}) std::filesystem::create_directories(base / id);
    {
        auto listener = PerchListener::bind_in("alpha", base, 500ms);
        CHECK(listener.has_value(), listener.error().message);
        CHECK(platform::exists(address_file("alpha", base)));
    }
    CHECK(!platform::exists(address_file("alpha", base)), "release must withdraw the address");
    {
        auto kept = PerchListener::bind_in("kept", base, 500ms);
        kept->set_keep(true);
    }
    CHECK(platform::exists(address_file("kept", base)), "keep hands the address over with the row");
    {
        auto listener = PerchListener::bind_in("taken", base, 500ms);
        // Overwrites the file while the listener still lives; release then finds an address that
        // is not its own and must leave the content untouched, byte for byte.
        CHECK(platform::write_file(address_file("taken", base), "127.0.0.1:9 1\n").has_value());
    }
    CHECK_EQ(platform::read_file(address_file("taken", base)).value_or(""), "127.0.0.1:9 1\n");
}

}  // namespace common::listener::tests
