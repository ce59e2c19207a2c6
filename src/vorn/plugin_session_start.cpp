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

std::optional<std::string> parse_vorn(std::string_view text) {
    constexpr std::string_view prefix = "export VORN=\"";
    std::optional<std::string> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(prefix)) continue;
        auto value = line.substr(prefix.size());
        auto quote = value.find('"');
        if (quote == std::string_view::npos) continue;
        found = std::string(value.substr(0, quote));
    }
    return found;
}

}  // namespace vorn::plugin_session_start
