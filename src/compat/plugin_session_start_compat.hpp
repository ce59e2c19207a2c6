// Reading the executable back out of an environment file's `export VORN="…"` line; only the check build and the
// tests call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/plugin_session_start.hpp"

namespace vorn::plugin_session_start {

// The value of the last line that starts with `export VORN="` (up to the next double quote).
std::optional<std::string> parse_vorn(std::string_view text);

}  // namespace vorn::plugin_session_start
