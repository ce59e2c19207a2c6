// The home from the environment, for callers that have no Context and stop when it cannot be had: what only the
// check build and the tests call. vorn resolves its Context once in dispatch instead.
#pragma once

#include <filesystem>
#include <string>

#include "common/context.hpp"
#include "common/vornery.hpp"

namespace common::vornery {

// KIV_HOME (verbatim), else platform_default(); created (owner-only) when nothing exists at the path.
// Stops (HomeStop) with "Failed to create KIV_HOME directory" / "Failed to create kiv home directory" when it cannot
// be made.
std::filesystem::path kiv_home();
// LOCALAPPDATA/kiv, else USERPROFILE/AppData/Local/kiv, else platform::user_data_dir()/kiv (never on Windows);
// stops (HomeStop) with "LOCALAPPDATA or USERPROFILE must be set on Windows" when none applies. Only computes the
// path.
std::filesystem::path platform_default();
// kiv_home()/bin, created when missing (HomeStop when it cannot be).
std::filesystem::path bin_dir();

// The whole context from the environment, the home made when missing; stops (HomeStop) as vornery_dir() does.
// For the functions that resolve from the environment by definition and then run what the commands run.
context::Context context_or_stop();

// vornery_dir()/<id>/ready and vornery_dir()/<id>/info.json; the perch directory itself is not created.
// `id` is used as one path component unchanged: validate identifiers from outside first.
std::filesystem::path ready_file(const std::string& id);
std::filesystem::path info_file(const std::string& id);

}  // namespace common::vornery
