// The benchmark families of vorn-bench, registered by main in this order.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

namespace bench {

// The body every spooled message carries, vorn's and the floors' alike.
inline constexpr const char* kMessageBody = "a message body of moderate size, as a session would send it";
// The queue a single poll drains.
inline constexpr int kDrainMessages = 1000;
// The perches `vorn list` is timed with; the summary gives its cost per perch.
inline constexpr int kListPerches = 500;

// Registers a benchmark whose iteration count and reported time are wall-clock time: most paths here wait on the
// disk or on another process, which CPU time does not see.
template <class Fn>
benchmark::internal::Benchmark* add(const char* name, Fn fn, benchmark::TimeUnit unit = benchmark::kMicrosecond) {
    return benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(unit);
}
// The same for a benchmark that times each iteration itself (SetIterationTime).
template <class Fn>
benchmark::internal::Benchmark* add_manual(const char* name, Fn fn, benchmark::TimeUnit unit = benchmark::kMicrosecond) {
    return benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Unit(unit);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The sample at rank p (nearest rank) of `samples`, which must not be empty.
inline double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// The floor's insert: one row into the spool's table on a persistent connection (WAL, synchronous FULL).
class FloorInsert {
public:
    explicit FloorInsert(const std::filesystem::path& db_path);  // throws std::runtime_error
    FloorInsert(const FloorInsert&) = delete;
    FloorInsert& operator=(const FloorInsert&) = delete;
    ~FloorInsert();
    bool once();

private:
    struct Impl;
    Impl* impl_;
};

void register_floors();     // floors.cpp: raw SQLite, sockets, exec, fdatasync
void register_paths();      // paths.cpp: vorn's own functions, in this process
void register_processes();  // processes.cpp: the vorn binary, as sessions and hooks run it
void register_micro();      // micro.cpp: parsing and small files, without floors
void register_mcp();        // mcp.cpp: vorn-mcp, as an agent host runs it
#ifdef VORN_BENCH_BRIDGE
void register_bridge();     // bridge.cpp: vorn-bridge between machines, against nats-server
#endif

}  // namespace bench
