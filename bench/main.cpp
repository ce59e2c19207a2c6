// vorn-bench: each vorn path and its physical floor, measured in one run, ending with a summary table of the
// ratios against their targets. Work happens in a scratch directory on a disk-backed file system: below the
// build directory (bench-scratch beside this executable) unless VORN_BENCH_DIR names another; an fsync on tmpfs
// costs nothing and would make the floors meaningless, so that is warned about.
//
// Defaults (any --benchmark_* flag given on the command line overrides them): fifteen short repetitions (0.03 s at
// least) of every benchmark, interleaved in random order so that a path and its floor see the same machine, and
// the median counted. The send → poll rounds run once, 200 of them, for their percentiles.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "benchmarks.hpp"
#include "platform/platform.hpp"
#include "summary.hpp"
#include "world.hpp"

namespace {

const char* const kDefaults[] = {
    "--benchmark_repetitions=15",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_display_aggregates_only=true",
    "--benchmark_min_time=0.03",
};

std::filesystem::path prepare_world() {
    auto& world = bench::world();
    auto exe = platform::current_executable();
    if (!exe) throw std::runtime_error("cannot tell where vorn-bench lies, so cannot find vorn beside it");
    world.vorn = exe->parent_path() / "vorn";
    if (!platform::exists(world.vorn)) throw std::runtime_error("no vorn beside vorn-bench: " + world.vorn.string());

    std::filesystem::path root = exe->parent_path() / "bench-scratch";
    if (auto dir = platform::env_utf8("VORN_BENCH_DIR"); dir && !dir->empty()) root = *dir;
    std::filesystem::create_directories(root);
    world.scratch = root / ("run-" + std::to_string(platform::process_id()));
    std::filesystem::remove_all(world.scratch);
    std::filesystem::create_directories(world.scratch);

    auto fs = bench::fs_kind(world.scratch);
    std::printf("vorn-bench: vorn %s\nvorn-bench: scratch %s on %s%s%s\n", world.vorn.c_str(), world.scratch.c_str(),
                fs.name.c_str(), bench::disk_of(world.scratch).empty() ? "" : ", disk ",
                bench::disk_of(world.scratch).c_str());
    if (fs.in_memory) {
        std::printf("vorn-bench: WARNING: %s lives in memory; fsync costs nothing there and the floors mean nothing. "
                    "Set VORN_BENCH_DIR to a directory on a disk.\n",
                    world.scratch.c_str());
    }
    world.home = world.scratch / "home";
    std::filesystem::create_directories(world.vornery());
    // The paths measured in-process resolve their home from the environment, as vorn does.
    platform::env_set("KIV_HOME", world.home.string());
    for (const char* name : {"VORN_SESSION_ID", "KIV_TRACE", "VORN_HANDOFF_CHILD"}) platform::env_remove(name);
    return world.scratch;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args{argv[0]};
    for (const char* flag : kDefaults) args.push_back(const_cast<char*>(flag));
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 64;

    std::filesystem::path scratch;
    try {
        scratch = prepare_world();
        bench::register_floors();
        bench::register_paths();
        bench::register_processes();
        bench::register_micro();
        bench::register_mcp();
#ifdef VORN_BENCH_BRIDGE
        bench::register_bridge();
#endif
        bench::Collector collector;
        benchmark::RunSpecifiedBenchmarks(&collector);
        std::printf("\n## Summary (ratios from this run)\n\n%s", bench::summary_table(collector).c_str());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "vorn-bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    std::error_code ec;
    if (!platform::env_utf8("VORN_BENCH_KEEP")) std::filesystem::remove_all(scratch, ec);
    return 0;
}
