// Fixtures the cases share. All are RAII: declare them in the order lock, snapshot, scratch directory, so they
// are released in reverse (directory removed, then variables restored, then lock freed), also when a case fails.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"

namespace check {

// The one process-wide environment lock. Releasing it while the holding case is failing (an exception is
// propagating) sets the failed-holder mark, which stays set for the rest of the run.
class EnvLock {
public:
    EnvLock();
    ~EnvLock();
    EnvLock(const EnvLock&) = delete;
    EnvLock& operator=(const EnvLock&) = delete;

    // Whether the mark was set when this holder took the lock.
    bool failed_holder_mark() const { return mark_at_take_; }

private:
    int exceptions_at_take_;
    bool mark_at_take_;
};

// Takes the lock and fails at once when the failed-holder mark is set (the trace cases' rule).
void require_unmarked(const EnvLock& lock);

// Records the named variables (unset or not valid UTF-8 counts as unset) and puts them back on release.
class EnvSnapshot {
public:
    explicit EnvSnapshot(std::initializer_list<const char*> names);
    explicit EnvSnapshot(const std::vector<std::string>& names);
    ~EnvSnapshot();
    EnvSnapshot(const EnvSnapshot&) = delete;
    EnvSnapshot& operator=(const EnvSnapshot&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh, uniquely named directory in the system temporary directory, removed with its contents on release.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The usual fixture of a case that works in a home of its own: the lock, a snapshot of KIV_HOME and `cleared`,
// a scratch directory with KIV_HOME pointing at it, and the `cleared` variables removed. Released in reverse.
class ScratchHome {
public:
    explicit ScratchHome(std::initializer_list<const char*> cleared = {});

    const std::filesystem::path& path() const { return scratch_.path(); }

private:
    EnvLock lock_;
    EnvSnapshot snapshot_;
    ScratchDir scratch_;
};

// A home of its own for code that takes a Context: a scratch directory with its vornery directory made, and a
// context naming it with nothing else set. Touches no environment variable, so it needs no lock.
class ScratchContext {
public:
    ScratchContext();

    const std::filesystem::path& path() const { return scratch_.path(); }
    const common::context::Context& context() const { return context_; }
    common::context::Context& context() { return context_; }
    std::filesystem::path vornery() const { return context_.vornery(); }

private:
    ScratchDir scratch_;
    common::context::Context context_;
};

// Child::spawn under the environment lock: spawning reads the whole environment, which an L case may be
// changing on another thread. Cases that already hold the lock call platform::Child::spawn directly.
platform::Child spawn(const std::vector<std::string>& argv, const platform::Child::Options& options = {});

// prefix-pid-nanoseconds since 1970.
std::string run_unique_id(const std::string& prefix);

// Removes "vorn_test_relocate_<suffix>" in the temporary directory if present, creates it afresh, returns it.
std::filesystem::path fixed_name_dir(const std::string& suffix);

// A pid that names no process right now (searched downwards from the kernel's pid range).
std::uint32_t unused_pid();

// Removes a perch's directory and pulse file below the current home; for cases that work under the real home.
void remove_perch_traces(const std::string& id);

}  // namespace check
