// vorn's own paths, called in this process through the core library, as the commands call them. The bench's
// KIV_HOME is world().home; each benchmark has a perch of its own there.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "benchmarks.hpp"
#include "common/delivery.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/wake.hpp"
#include "compat/spool_compat.hpp"
#include "world.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

// The whole append as `send` does it: open, ensure the table, insert, mark, close; no other connection open.
void spool_append_alone(benchmark::State& state) {
    auto base = world().vornery();
    for (auto _ : state) {
        if (!common::spool::spool_message("append-alone", "sender", kMessageBody, base)) state.SkipWithError("append failed");
    }
}

// The same while another connection has the spool open and has read it, as an owner that keeps its connection
// for the life of its waiting loop would.
void spool_append_held(benchmark::State& state) {
    auto base = world().vornery();
    auto held = common::spool::open_spool("append-held", base);
    if (!held || !held->exec("SELECT COUNT(*) FROM messages")) {
        state.SkipWithError("cannot open the spool");
        return;
    }
    for (auto _ : state) {
        if (!common::spool::spool_message("append-held", "sender", kMessageBody, base)) state.SkipWithError("append failed");
    }
}

// The same while the perch's real `vorn poll` waits for mail (with a base wait of an hour, so it does not drain
// what is appended): whatever the poll loop keeps open is open.
void spool_append_poll_waiting(benchmark::State& state) {
    auto base = world().vornery();
    static const bool made = (vorn_ok(world().home, {"setup", "append-polled"}), true);
    (void)made;
    // A poll stopped by a signal leaves what came meanwhile; a new one would hand it over and end at once.
    if (!common::spool::drain_all("append-polled", base)) state.SkipWithError("cannot empty the spool");
    auto poll = start_waiting_poll(world().home, "append-polled", {"--timeout", "3600000"});
    for (auto _ : state) {
        if (!common::spool::spool_message("append-polled", "sender", kMessageBody, base)) {
            state.SkipWithError("append failed");
        }
    }
    if (!poll.running()) {
        poll.wait();
        state.SkipWithError(("vorn poll stopped waiting during the appends: " + poll.err() + poll.out().substr(0, 300)).c_str());
    }
    // On the stop request the poll hands over what waits, then ends.
    poll.terminate();
    poll.wait();
}

// The sending side (registry lookup, connect, frame) and the listener's accept and read.
void wake(benchmark::State& state) {
    auto base = world().vornery();
    // A waiting perch has its directory, where its listener publishes its address for senders.
    std::filesystem::create_directories(base / "wake");
    auto listener = common::listener::PerchListener::bind("wake", 1s);
    if (!listener) {
        state.SkipWithError(listener.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (!common::listener::wake("wake", "", base)) state.SkipWithError("wake failed");
        if (!listener->blocking_until(std::chrono::steady_clock::now() + 1s)) state.SkipWithError("no frame arrived");
    }
}

// A perch whose spool holds `delivered` rows, all delivered: what a long-lived perch's idle loop reads past.
std::string idle_perch(long delivered) {
    std::string id = "idle-" + std::to_string(delivered);
    static std::vector<std::string> made;
    if (std::find(made.begin(), made.end(), id) != made.end()) return id;
    auto db = common::spool::open_spool(id, world().vornery());
    if (!db) throw std::runtime_error(db.error().message);
    if (!db->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin");
    auto insert = db->prepare("INSERT INTO messages (from_id, body, created_at, delivered) VALUES (?1, ?2, ?3, 1)");
    if (!insert) throw std::runtime_error(insert.error().message);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (long i = 0; i < delivered; ++i) {
        insert->bind(1, std::string_view("sender")).bind(2, std::string_view(kMessageBody)).bind(3, std::int64_t{now - delivered + i});
        if (!insert->run() || !insert->reset()) throw std::runtime_error("insert");
    }
    if (!db->exec("COMMIT")) throw std::runtime_error("commit");
    made.push_back(id);
    return id;
}

// One idle round of the poll loop's delivery step: nothing waits, so nothing is shown.
void idle_drain(benchmark::State& state) {
    auto id = idle_perch(state.range(0));
    auto base = world().vornery();
    auto never = [](const std::vector<common::delivery::Message>&) -> platform::Result<void> {
        return std::unexpected(platform::Error{"an idle spool showed a message"});
    };
    // The waiting loop holds an idle connection to its spool for its whole life; the step opens its own beside it.
    auto held = common::spool::open_spool(id, base);
    if (!held) state.SkipWithError(held.error().message.c_str());
    for (auto _ : state) {
        auto delivered = common::delivery::deliver_waiting(id, base, common::delivery::Select::NonDeferred, never);
        if (!delivered || *delivered != 0) state.SkipWithError("idle drain failed");
    }
}

void pending_count(benchmark::State& state) {
    auto id = idle_perch(state.range(0));
    auto base = world().vornery();
    auto held = common::spool::open_spool(id, base);  // as in the waiting loop, see idle_drain
    if (!held) state.SkipWithError(held.error().message.c_str());
    for (auto _ : state) {
        auto count = common::spool::pending_count(id, base);
        if (!count || *count != 0) state.SkipWithError("pending_count failed");
    }
}

}  // namespace

void register_paths() {
    add("vorn/spool_append_alone", spool_append_alone);
    add("vorn/spool_append_held", spool_append_held);
    add("vorn/spool_append_poll_waiting", spool_append_poll_waiting);
    add("vorn/wake", wake);
    add("vorn/idle_drain_100k", idle_drain)->Arg(100000);
    add("vorn/idle_drain_empty", idle_drain)->Arg(0);
    add("vorn/pending_count_100k", pending_count)->Arg(100000);
    add("vorn/pending_count_empty", pending_count)->Arg(0);
}

}  // namespace bench
