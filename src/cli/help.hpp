// The help texts, made from the command table.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace cli {

// The help text of the top level ({}), of a sub-command ({"poll"}) or of a live sub-command ({"live", "start"}).
// `not_in_build` lists the visible command paths that this build parses but does not run; help names them.
std::optional<std::string> help_text(const std::vector<std::string>& path,
                                     const std::vector<std::string>& not_in_build = {});

// The pieces the parser shows with its errors and on -h.
std::string usage_line(const std::string& path, const CommandInfo* command, bool has_subcommands);
std::string top_help(const std::vector<std::string>& not_in_build);
std::string live_help(const std::vector<std::string>& not_in_build);
std::string command_help(const std::string& path, const CommandInfo& command,
                         const std::vector<std::string>& not_in_build);
// The help of a command path, or the position in `path` of the first word that names no (further) sub-command.
std::expected<std::string, std::size_t> help_for(std::span<const std::string> path,
                                                 const std::vector<std::string>& not_in_build);

}  // namespace cli
