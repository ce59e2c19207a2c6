// Pieces the handoff between executables rests on: the plugin's install path in the host's manifest, file
// identity of two executable paths, and the environment variable names shared by the poll loop and the wrapper.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common::handoff {

// Marks a poll process re-launched as its own handoff child.
inline constexpr std::string_view kHandoffChildEnv = "VORN_HANDOFF_CHILD";
// Marks processes started by a wrapper; the wrapper sets it and the poll loop reads it.
inline constexpr std::string_view kUnderWrapperEnv = "VORN_UNDER_WRAPPER";
// The plugin's key in the host's manifest.
inline constexpr std::string_view kPluginKey = "kiv@lumbry";

// plugins["kiv@lumbry"][0]["installPath"] as text, or empty when any step is missing or of the wrong type.
std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest);

// Equal as paths (component-wise, interior "." ignored) without touching the disk, else equal once both are
// resolved canonically. Any file-system error gives false.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace common::handoff
