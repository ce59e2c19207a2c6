#include "vorn/plugin_session_start.hpp"

namespace vorn::plugin_session_start {

std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& settings,
                                                              const std::string& exe_path,
                                                              const std::string& live_cmd) {
    if (!settings.is_object()) return std::nullopt;
    auto env = settings.find("env");
    if (env != settings.end() && env->is_object()) {
        auto vorn = env->find("VORN");
        auto live = env->find("LIVE");
        if (vorn != env->end() && live != env->end() && vorn->is_string() && live->is_string() &&
            vorn->get_ref<const std::string&>() == exe_path && live->get_ref<const std::string&>() == live_cmd) {
            return std::nullopt;
        }
    }
    nlohmann::ordered_json updated = settings;
    // ordered_json replaces an existing member's value in place and appends a new member at the end. The user's
    // own variables in env stay where they are: the settings file is theirs, we only keep our two members true.
    auto& new_env = updated["env"];
    if (!new_env.is_object()) new_env = nlohmann::ordered_json::object();
    new_env["VORN"] = exe_path;
    new_env["LIVE"] = live_cmd;
    return updated;
}

}  // namespace vorn::plugin_session_start
