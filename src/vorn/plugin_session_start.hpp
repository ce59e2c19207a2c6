// Keeping the host's settings in step with this installation: env.VORN (the executable) and env.LIVE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::plugin_session_start {

// Empty when the root is not an object or env.VORN / env.LIVE already equal the values; otherwise a copy whose
// "env" object holds VORN = exe and LIVE = live. Other members of an existing env object are kept in their places
// (VORN and LIVE are replaced in place or appended); an env that is no object becomes {"VORN", "LIVE"}; a missing
// env is appended as the last member. The input is never modified.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& settings,
                                                              const std::string& exe_path,
                                                              const std::string& live_cmd);

}  // namespace vorn::plugin_session_start
