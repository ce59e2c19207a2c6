/*
 * Sets up and tears down the surroundings a case runs in: environment variables, temporary
 * directories and child processes. One mutex serialises the holders of `EnvLock`, and a shared
 * flag remembers that a holder failed; each new holder copies that flag as it takes the lock.
 * Set-up trouble is mostly reported by throwing `Failure`, while directory clean-up ignores
 * errors, because destructors run during unwinding too. The composite fixtures depend on the order
 * in which their members are declared.
 */
#include "check/fixtures.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include "check/harness.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"

namespace check {
namespace {

std::mutex env_mutex;
std::atomic<bool> failed_holder{false};

}  // namespace

EnvLock::EnvLock() {
    env_mutex.lock();
    // A baseline count, not a yes or no, lets a lock taken while another exception is already
    // unwinding be released without setting the mark: 1 at take and 1 at release is no new
    // failure.
    exceptions_at_take_ = std::uncaught_exceptions();
    mark_at_take_ = failed_holder.load();
}

EnvLock::~EnvLock() {
    // The mark is stored before the unlock so that the next holder is sure to see it.
    if (std::uncaught_exceptions() > exceptions_at_take_) failed_holder.store(true);
    env_mutex.unlock();
}

void require_unmarked(const EnvLock& lock) {
    if (lock.failed_holder_mark()) {
        throw Failure("the environment lock's failed-holder mark is set: an earlier case failed while holding it");
    }
}

EnvSnapshot::EnvSnapshot(std::initializer_list<const char*> names) {
    for (const char* name : names) saved_.emplace_back(name, platform::env_utf8(name));
}

EnvSnapshot::EnvSnapshot(const std::vector<std::string>& names) {
    for (const auto& name : names) saved_.emplace_back(name, platform::env_utf8(name));
}

EnvSnapshot::~EnvSnapshot() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            platform::env_set(name, *value);
        } else {
            platform::env_remove(name);
        }
    }
}

ScratchDir::ScratchDir() {
    auto dir = platform::make_unique_temp_dir("vorn-check-");
    if (!dir) throw Failure("cannot create scratch directory: " + dir.error().message);
    path_ = *dir;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

std::vector<std::string> with_home(std::initializer_list<const char*> cleared) {
    std::vector<std::string> names{"KIV_HOME"};
    names.insert(names.end(), cleared.begin(), cleared.end());
    return names;
}

}  // namespace

// The lock and the snapshot are members initialised before this body runs, so the old values are
// recorded before anything changes. `cleared` must not name KIV_HOME, as the loop would remove the
// value just set.
ScratchHome::ScratchHome(std::initializer_list<const char*> cleared) : snapshot_(with_home(cleared)) {
    platform::env_set("KIV_HOME", scratch_.path().string());
    for (const char* name : cleared) platform::env_remove(name);
}

// `scratch_` must stay declared before `context_`, whose initialiser reads its path.
ScratchContext::ScratchContext() : context_(common::context::for_home(scratch_.path())) {
    std::filesystem::create_directories(context_.vornery());
}

platform::Child spawn(const std::vector<std::string>& argv, const platform::Child::Options& options) {
    auto child = [&] {
        // The lock covers only the spawn. It is free again before the throw below, so a child that
        // cannot start does not set the failed-holder mark.
        EnvLock lock;
        return platform::Child::spawn(argv, options);
    }();
    if (!child) throw Failure("cannot start " + argv.front() + ": " + child.error().message);
    return std::move(*child);
}

std::string run_unique_id(const std::string& prefix) {
    return prefix + "-" + std::to_string(platform::process_id()) + "-" + platform::epoch_nanos_decimal().value_or("0");
}

std::filesystem::path fixed_name_dir(const std::string& suffix) {
    auto dir = platform::temp_dir() / ("vorn_test_relocate_" + suffix);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Failure("cannot create " + dir.string() + ": " + ec.message());
    return dir;
}

std::uint32_t unused_pid() {
    for (std::uint32_t pid = 4194303; pid > 300; --pid) {
        if (!platform::process_exists(pid)) return pid;
    }
    throw Failure("no unused pid found");
}

// Traces that are already gone are no error. `id` must not be empty, since joining an empty name
// yields the vornery directory itself.
void remove_perch_traces(const std::string& id) {
    std::error_code ec;
    std::filesystem::remove_all(common::vornery::vornery_dir() / id, ec);
    std::filesystem::remove(common::vornery::pulses_dir() / (id + ".json"), ec);
}

}  // namespace check
