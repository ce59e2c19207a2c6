/*
 * Scans the text line by line and lets each match overwrite the one before, so the last complete
 * line wins.
 */
#include "compat/plugin_session_start_compat.hpp"

namespace vorn::plugin_session_start {

std::optional<std::string> parse_vorn(std::string_view text) {
    constexpr std::string_view prefix = "export VORN=\"";
    std::optional<std::string> found;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A last line without a line feed is still examined; the emptied text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(prefix)) continue;
        auto value = line.substr(prefix.size());
        auto quote = value.find('"');
        // Without a closing quote the line is passed over and an earlier value stands.
        if (quote == std::string_view::npos) continue;
        found = std::string(value.substr(0, quote));
    }
    return found;
}

}  // namespace vorn::plugin_session_start
