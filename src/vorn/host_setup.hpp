// Setting the host up for vorn at a session's start, and taking it back: which vorn a session names, the shell
// exports the host reads into the session, and our two members of the host's settings file (env.VORN and
// env.LIVE), written and removed without disturbing anything else in that file, which stays the user's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace vorn::host_setup {

using common::context::HostEnv;

// The vorn a session should name: one that outlives the plugin's own copy, which the host replaces on update and
// deletes on uninstall. In order: an installed `vorn` (`vorn.exe`) found on PATH, a regular executable file in an
// absolute PATH directory that is neither inside $CLAUDE_PLUGIN_ROOT nor `running`'s own directory; else a copy
// of `running` kept in $CLAUDE_PLUGIN_DATA/bin/ (the host removes that directory on uninstall), refreshed in one
// step when its content differs; else `running` itself. Never fails.
std::filesystem::path stable_executable(const HostEnv& host, const std::filesystem::path& running);

// True when the value can stand in a double-quoted shell export line as it is: no quote, backslash, dollar or
// backtick, and no control character (0x00-0x1F, 0x7F), which the reader would take apart or a terminal obey.
bool export_safe(std::string_view value);

// Appends `export VORN=…`, `export LIVE=…` and `export VORN_SESSION_ID=…` to $CLAUDE_ENV_FILE when that is set,
// leaving out a line whose value export_safe refuses. Failures are only traced.
void append_exports(const HostEnv& host, const std::string& exe, const std::string& session_id);

// The host's settings file: $CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json; empty when neither
// can be named.
std::optional<std::filesystem::path> settings_file(const HostEnv& host);

// What a change makes of the parsed settings; empty when there is nothing to change.
using SettingsChange = std::function<std::optional<nlohmann::ordered_json>(const nlohmann::ordered_json&)>;

// How many times rewrite_settings starts over because the user saved the file meanwhile, before it gives up.
inline constexpr int kRewriteAttempts = 5;

// Reads the settings file, applies `change` and writes the result back through platform::replace_user_file
// (links followed, mode, owner and access list kept). When the user saved the file meanwhile it starts over from
// their content, up to kRewriteAttempts times, then gives up with the file as they left it. True when written,
// false when `change` had nothing to do. An error, with nothing written, when the file is absent or unreadable,
// is not valid JSON, or cannot be replaced. The file is never created.
platform::Result<bool> rewrite_settings(const std::filesystem::path& file, const SettingsChange& change);

// Keeps env.VORN = exe and env.LIVE = exe + " live" in the settings file, when the file exists. Failures are only
// traced.
void update_settings(const HostEnv& host, const std::string& exe);

// The executable an env member of ours names: VORN's value, or LIVE's without its trailing " live". Empty for a
// value we would not have written (no string, not an absolute path).
std::optional<std::filesystem::path> named_executable(std::string_view member, const nlohmann::ordered_json& value);

// Our members of the settings' env object ("VORN", "LIVE", in that order) that name an executable for which
// `exists` says no.
std::vector<std::string> stale_entries(const nlohmann::ordered_json& settings,
                                       const std::function<bool(const std::filesystem::path&)>& exists);

// The settings without the stale members (every other member, and the order, kept); empty when none is stale.
std::optional<nlohmann::ordered_json> without_stale_entries(
    const nlohmann::ordered_json& settings, const std::function<bool(const std::filesystem::path&)>& exists);

// The settings file's members that name a missing executable, for doctor; empty when the file is absent, is not
// valid JSON, or has none.
struct StaleSettings {
    std::filesystem::path file;
    std::vector<std::string> members;  // "VORN", "LIVE"
};
std::optional<StaleSettings> find_stale_settings(const HostEnv& host);

// Removes the stale members from the file with rewrite_settings: true when removed, false when none is stale.
platform::Result<bool> remove_stale_settings(const std::filesystem::path& file);

}  // namespace vorn::host_setup
