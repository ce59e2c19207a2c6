/*
 * Wraps context resolution so that callers get plain values: a failed result becomes a thrown
 * HomeStop, through stop_for where the error comes from a call. bin_dir takes its base from
 * kiv_home, so the home is created before the directory below it.
 */
#include "compat/vornery_compat.hpp"

#include "common/perch_files.hpp"

namespace common::vornery {
namespace {

// The stop that the home's functions make of an error: HomeStop, unnamed when no variable names a home.
[[noreturn]] void stop_for(const platform::Error& error) {
    throw HomeStop(error.message, error.kind == platform::ErrorKind::NotFound);
}

}  // namespace

std::filesystem::path kiv_home() {
    auto home = resolve_home();
    if (!home) stop_for(home.error());
    return std::move(*home);
}

std::filesystem::path platform_default() {
    if (auto home = context::default_home()) return *home;
    throw HomeStop(context::kNoHome, true);
}

std::filesystem::path bin_dir() {
    // kiv_home() can throw its own HomeStop first; this error concerns only the bin directory.
    auto bin = context::ensure_dir(kiv_home() / "bin", "Failed to create bin dir");
    if (!bin) stop_for(bin.error());
    return std::move(*bin);
}

context::Context context_or_stop() {
    auto context = context::from_environment(context::HomeMode::Create);
    if (!context) stop_for(context.error());
    return std::move(*context);
}

std::filesystem::path ready_file(const std::string& id) { return perch_files::PerchDir(vornery_dir(), id).ready(); }
std::filesystem::path info_file(const std::string& id) { return perch_files::PerchDir(vornery_dir(), id).record(); }

}  // namespace common::vornery
