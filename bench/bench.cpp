// vorn-bench: the costs that bound a message's trip, measured on this machine. Each benchmark works in a scratch
// directory of its own below the system temporary directory.
#include <benchmark/benchmark.h>

#include <system_error>

#include "cli.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"

namespace {

// Owns the directory for one call of a benchmark function; the library may call that function
// several times while it settles on an iteration count, and each call starts empty.
struct Scratch {
    std::filesystem::path path = *platform::make_unique_temp_dir("vorn-bench-");
    ~Scratch() {
        // With an error_code a failed removal is reported in ec and ignored; a filesystem_error
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// One append: open, insert (a WAL commit), close.
void BM_SpoolAppend(benchmark::State& state) {
    Scratch scratch;
    // Nothing drains the spool here, so it grows by one message per iteration.
    for (auto _ : state) {
        if (!common::spool::spool_message_deferred("perch", "sender", "a message body of moderate size", scratch.path)) {
            state.SkipWithError("append failed");
        }
    }
}
BENCHMARK(BM_SpoolAppend);

// Draining N waiting messages in one transaction.
void BM_SpoolDrain(benchmark::State& state) {
    Scratch scratch;
    for (auto _ : state) {
        // Filling the spool stays off the clock, and the inner block ends db's lifetime before
        // timing resumes.
        state.PauseTiming();
        {
            auto db = common::spool::open_spool("perch", scratch.path);
            std::string values;
            // A comma precedes every tuple but the first: N = 2 gives ('s', 'body', 1),('s',
            // 'body', 1), inserted by one statement.
            for (int i = 0; i < state.range(0); ++i) values += (i ? "," : "") + std::string("('s', 'body', 1)");
            (void)db->exec("INSERT INTO messages (from_id, body, created_at) VALUES " + values);
        }
        state.ResumeTiming();
        auto drained = common::spool::drain_all("perch", scratch.path);
        if (!drained || drained->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("drain failed");
    }
    // Counts messages rather than drains: 50 iterations at N = 100 are 5000 items, so the rates of
    // both sizes compare per message.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpoolDrain)->Arg(1)->Arg(100);

// Doorbell latency: look up the registry, connect, write a frame, and have the listener accept and read it.
void BM_WakeRoundTrip(benchmark::State& state) {
    Scratch scratch;
    // Must come before bind, which is passed no directory, while wake below gets its base
    // explicitly; both have to mean the same home.
    platform::env_set("KIV_HOME", scratch.path.string());
    auto listener = common::listener::PerchListener::bind("bench", std::chrono::seconds(1));
    if (!listener) {
        state.SkipWithError("bind failed");
        return;
    }
    auto base = scratch.path / "vornery";
    for (auto _ : state) {
        if (!common::listener::wake("bench", "x", base)) state.SkipWithError("wake failed");
        // Both ends share this thread, so the connection and its frame wait in the socket's queue
        // until this call; a missing frame costs at most about a second.
        auto got = listener->blocking_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        if (!got) state.SkipWithError("no frame");
    }
}
BENCHMARK(BM_WakeRoundTrip);

void BM_InfoJsonParse(benchmark::State& state) {
    const std::string text = R"({"vorn_id":"alpha","started":"2026-03-14 09:26:53 PDT","mode":"listen","pid":4242,)"
                             R"("session_id":"3f2b8c1e-9a4d-4e6f-8b21-0c5d7e9f1a2b","state":"live"})";
    // DoNotOptimize keeps the compiler from discarding the unused result and with it the parse.
    for (auto _ : state) benchmark::DoNotOptimize(common::types::InfoJson::parse(text));
}
BENCHMARK(BM_InfoJsonParse);

void BM_PulseFileRoundTrip(benchmark::State& state) {
    Scratch scratch;
    std::vector<vorn::new_alarm::PulseEntry> entries;
    for (int i = 0; i < state.range(0); ++i) entries.push_back({1800000000 + i, "check the build " + std::to_string(i)});
    auto path = scratch.path / "alpha.json";
    for (auto _ : state) {
        vorn::new_alarm::write_back(path, entries);
        benchmark::DoNotOptimize(vorn::new_alarm::load_with_mtime(path));
    }
}
BENCHMARK(BM_PulseFileRoundTrip)->Arg(10)->Arg(1000);

void BM_CliParse(benchmark::State& state) {
    const std::vector<std::string> args{"vorn", "poll", "alpha", "--timeout", "250", "--live", "--session-id", "s"};
    for (auto _ : state) benchmark::DoNotOptimize(cli::parse(args));
}
BENCHMARK(BM_CliParse);

}  // namespace

BENCHMARK_MAIN();
