// What every benchmark shares: this run's scratch directory, the vorn binary of the same build, and the homes
// the benchmarks work in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "posix.hpp"

namespace bench {

struct World {
    std::filesystem::path scratch;  // this run's directory on a disk-backed file system; removed at exit
    std::filesystem::path vorn;     // the vorn binary beside vorn-bench
    std::filesystem::path home;     // KIV_HOME of the bench process itself, for the paths measured in-process

    std::filesystem::path vornery() const { return home / "vornery"; }
};

// Set up by main before any benchmark runs.
World& world();

// A new, empty directory below the scratch directory.
std::filesystem::path scratch_dir(std::string_view name);

// The environment of a vorn child in `home`: its KIV_HOME, HOME and host configuration inside the scratch
// directory, and nothing of the session the bench runs in.
Env vorn_env(const std::filesystem::path& home, Env extra = {});

// Runs vorn in `home`; throws std::runtime_error (with its stderr) unless it exits 0.
void vorn_ok(const std::filesystem::path& home, std::vector<std::string> args, Env extra = {});

// Starts `vorn poll <id> <extra…>` in `home` and returns once it waits: its registry row names its pid and the
// process sleeps in poll(2) on its listener (where /proc cannot tell, 50 ms after the row appeared). Throws when
// that does not happen within 10 s.
Proc start_waiting_poll(const std::filesystem::path& home, const std::string& id, std::vector<std::string> extra = {});

}  // namespace bench
