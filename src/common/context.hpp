// What a command works with, resolved once from the process environment by the front-end that runs it: the home's
// paths, the caller's session, the trace switch and what the agent host told the process. This module is the only
// reader of those variables above the platform layer; everything below the front-end takes a Context.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace common::context {

using platform::Result;

// The home's directories. Asking for a path names it; nothing is created.
struct Home {
    std::filesystem::path root;

    std::filesystem::path vornery() const { return root / "vornery"; }
    std::filesystem::path pulses() const { return root / "pulses"; }
    std::filesystem::path bin() const { return root / "bin"; }
    // The whole texts of messages too long for a host's context. Outside every perch, so retiring or cleaning up
    // a perch leaves them.
    std::filesystem::path oversize_mail() const { return root / "oversize-mail"; }
};

enum class HomeMode {
    Create,        // make the home and its vornery directory (owner-only) when missing
    ExistingOnly,  // a hook in a session that never used vorn must not get a home made for it
};

// What the agent host put in the environment of the process. Empty where the host did not set it.
struct HostEnv {
    std::optional<std::string> plugin_root;  // CLAUDE_PLUGIN_ROOT
    std::optional<std::string> plugin_data;  // CLAUDE_PLUGIN_DATA
    std::optional<std::string> env_file;     // CLAUDE_ENV_FILE
    std::optional<std::string> config_dir;   // CLAUDE_CONFIG_DIR
    std::optional<std::string> host_pid;     // CLAUDE_PID
    std::optional<std::string> entrypoint;   // CLAUDE_CODE_ENTRYPOINT
    std::optional<std::string> session_id;   // CLAUDE_CODE_SESSION_ID (hooks; MCP servers, where the host sets it)
    std::optional<std::filesystem::path> user_home;  // where ~/.claude lives without CLAUDE_CONFIG_DIR
};

struct Context {
    // Set whenever the home could be had: always in Create mode; in ExistingOnly mode only when its vornery
    // directory is already there.
    std::optional<Home> home;
    std::optional<std::string> session_id;  // VORN_SESSION_ID as set, possibly empty
    bool trace = false;                     // KIV_TRACE (see common::trace::enabled)
    bool handoff_child = false;             // started by a poll that hands its listener over
    bool echo_commune = false;              // VORN_ECHO_COMMUNE set and not empty
    HostEnv host;

    // The session id when one is set and not empty.
    std::optional<std::string> session() const;
    // home->vornery(); the caller has checked that a home is there.
    std::filesystem::path vornery() const { return home->vornery(); }
};

// Where no variable names a home at all.
inline constexpr const char* kNoHome = "LOCALAPPDATA or USERPROFILE must be set on Windows";

// A context for a home that is already known (tests, and callers that resolved it themselves); the rest empty.
Context for_home(std::filesystem::path root);

// KIV_HOME when set and not empty, else default_home(). Only computes the path. The error's kind is NotFound when
// no variable names a home at all (platform::home_hint() says what to set), with the message
// "LOCALAPPDATA or USERPROFILE must be set on Windows".
Result<std::filesystem::path> home_path();
// LOCALAPPDATA/kiv, else USERPROFILE/AppData/Local/kiv, else platform::user_data_dir()/kiv (never on Windows).
std::optional<std::filesystem::path> default_home();

// home_path(), made (owner-only) when nothing is at it; errors as for resolve_home in Create mode.
Result<std::filesystem::path> made_root();

// The home in the given mode. Create: made with its vornery directory when missing; the errors carry
// "Failed to create KIV_HOME directory" / "Failed to create kiv home directory" / "Failed to create vornery
// directory" (kind Config) or the NotFound of home_path(). ExistingOnly: NotFound when the vornery directory is
// not there; nothing is made.
Result<Home> resolve_home(HomeMode mode);

// Makes one of the home's sub-directories (owner-only) when nothing is at its path; the error (kind Config)
// starts with `failure`.
Result<std::filesystem::path> ensure_dir(const std::filesystem::path& path, const char* failure);

// Everything but the home, read from the environment.
Context from_environment_without_home();
// The whole context. Create mode fails as resolve_home does; ExistingOnly never fails (no home then).
Result<Context> from_environment(HomeMode mode);

}  // namespace common::context
