/*
 * Turns environment variables into a Context. from_environment first reads the plain variables,
 * then asks resolve_home for the home; that takes its path from home_path, which falls back to
 * default_home, and in Create mode has ensure_dir make what is missing, the root before vornery.
 * Nothing is cached here, so a later call asks for the variables again.
 */
#include "common/context.hpp"

#include "common/handoff.hpp"
#include "common/trace.hpp"

namespace common::context {
namespace {

// Treats a variable set to the empty string like one that is not set.
bool set_not_empty(const char* name) {
    auto value = platform::env_utf8(name);
    return value && !value->empty();
}

}  // namespace

// Looks only at the context's own session_id; the host's id in host.session_id is not a fallback.
std::optional<std::string> Context::session() const {
    if (session_id && !session_id->empty()) return session_id;
    return std::nullopt;
}

Context for_home(std::filesystem::path root) {
    Context context;
    context.home = Home{std::move(root)};
    return context;
}

std::optional<std::filesystem::path> default_home() {
    if (auto local = platform::env_utf8("LOCALAPPDATA"); local && !local->empty()) {
        return std::filesystem::path(*local) / "kiv";
    }
    if (auto profile = platform::env_utf8("USERPROFILE")) {
        return std::filesystem::path(*profile) / "AppData" / "Local" / "kiv";
    }
    if (auto data = platform::user_data_dir()) return *data / "kiv";
    return std::nullopt;
}

Result<std::filesystem::path> home_path() {
    if (auto value = platform::env_utf8("KIV_HOME"); value && !value->empty()) return std::filesystem::path(*value);
    if (auto home = default_home()) return *home;
    return std::unexpected(platform::Error{kNoHome, platform::ErrorKind::NotFound});
}

Result<std::filesystem::path> ensure_dir(const std::filesystem::path& path, const char* failure) {
    // Nothing at the path (or a failing metadata query) means: create it.
    if (platform::exists(path)) return path;
    auto made = platform::create_dirs_private(path);
    if (!made) {
        return std::unexpected(platform::Error{std::string(failure) + ": " + made.error().message, platform::ErrorKind::Config});
    }
    return path;
}

Result<std::filesystem::path> made_root() {
    auto root = home_path();
    if (!root) return root;
    // Repeats the test home_path makes, so that the message names the source of the path: with
    // KIV_HOME set to an empty string the path comes from default_home, and the error speaks of
    // the kiv home.
    const bool named = set_not_empty("KIV_HOME");
    return ensure_dir(*root, named ? "Failed to create KIV_HOME directory" : "Failed to create kiv home directory");
}

Result<Home> resolve_home(HomeMode mode) {
    if (mode == HomeMode::ExistingOnly) {
        auto root = home_path();
        if (!root) return std::unexpected(root.error());
        Home home{std::move(*root)};
        // The test is on vornery rather than the root, so a root directory that lacks it counts as
        // no home.
        if (!platform::exists(home.vornery())) {
            return std::unexpected(platform::Error{"no vorn home at " + home.root.string(), platform::ErrorKind::NotFound});
        }
        return home;
    }
    auto root = made_root();
    if (!root) return std::unexpected(root.error());
    Home home{std::move(*root)};
    if (auto made = ensure_dir(home.vornery(), "Failed to create vornery directory"); !made) {
        return std::unexpected(made.error());
    }
    return home;
}

Context from_environment_without_home() {
    Context context;
    context.session_id = platform::env_utf8("VORN_SESSION_ID");
    context.trace = common::trace::enabled();
    // Presence alone counts here, whatever the value, unlike VORN_ECHO_COMMUNE below.
    context.handoff_child = platform::env_utf8(std::string(common::handoff::kHandoffChildEnv)).has_value();
    context.echo_commune = set_not_empty("VORN_ECHO_COMMUNE");
    context.host.plugin_root = platform::env_utf8("CLAUDE_PLUGIN_ROOT");
    context.host.plugin_data = platform::env_utf8("CLAUDE_PLUGIN_DATA");
    context.host.env_file = platform::env_utf8("CLAUDE_ENV_FILE");
    context.host.config_dir = platform::env_utf8("CLAUDE_CONFIG_DIR");
    context.host.host_pid = platform::env_utf8("CLAUDE_PID");
    context.host.entrypoint = platform::env_utf8("CLAUDE_CODE_ENTRYPOINT");
    context.host.session_id = platform::env_utf8("CLAUDE_CODE_SESSION_ID");
    context.host.user_home = platform::user_home();
    return context;
}

Result<Context> from_environment(HomeMode mode) {
    auto context = from_environment_without_home();
    auto home = resolve_home(mode);
    // In ExistingOnly mode a failure passes both branches: the error is dropped and the context
    // goes back with home empty, so callers must test home before they call vornery().
    if (home) {
        context.home = std::move(*home);
    } else if (mode == HomeMode::Create) {
        return std::unexpected(home.error());
    }
    return context;
}

}  // namespace common::context
