// Small in-memory costs on the command paths: parsing a command line, a perch record, a pulse file. They have no
// floor and stay out of the summary; they are here to catch a regression in code every command runs.
#include "benchmarks.hpp"
#include "cli/parse.hpp"
#include "common/types.hpp"
#include "compat/new_alarm_compat.hpp"
#include "vorn/new_alarm.hpp"
#include "world.hpp"

namespace bench {
namespace {

void info_json_parse(benchmark::State& state) {
    const std::string text = R"({"vorn_id":"alpha","started":"2026-03-14 09:26:53 PDT","mode":"listen","pid":4242,)"
                             R"("session_id":"3f2b8c1e-9a4d-4e6f-8b21-0c5d7e9f1a2b","state":"live"})";
    for (auto _ : state) benchmark::DoNotOptimize(common::types::InfoJson::parse(text));
}

void pulse_file_round_trip(benchmark::State& state) {
    std::vector<vorn::new_alarm::PulseEntry> entries;
    for (int i = 0; i < state.range(0); ++i) entries.push_back({1800000000 + i, "check the build " + std::to_string(i)});
    auto path = scratch_dir("micro-pulses") / "alpha.json";
    for (auto _ : state) {
        vorn::new_alarm::write_back(path, entries);
        benchmark::DoNotOptimize(vorn::new_alarm::load_with_mtime(path));
    }
}

void cli_parse(benchmark::State& state) {
    const std::vector<std::string> args{"vorn", "poll", "alpha", "--timeout", "250", "--live", "--session-id", "s"};
    for (auto _ : state) benchmark::DoNotOptimize(cli::parse(args));
}

}  // namespace

void register_micro() {
    add("micro/info_json_parse", info_json_parse);
    add("micro/pulse_file_round_trip", pulse_file_round_trip)->Arg(10)->Arg(1000);
    add("micro/cli_parse", cli_parse);
}

}  // namespace bench
