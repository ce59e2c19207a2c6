// The command table: one row per command, in the grammar's order, with its arguments and texts.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace cli {

// The top-level table, in the grammar's order, hidden commands included.
const std::vector<CommandInfo>& commands();
// The table of `live`, in the order of LiveCommand.
const std::vector<CommandInfo>& live_commands();
// The row of `table` named `word` (or aliased so), its position in `*index`; nullptr when none is.
const CommandInfo* find_in(const std::vector<CommandInfo>& table, std::string_view word, std::size_t* index);
// The row a typed path names ({"live", "start"}, aliases accepted); nullptr when it names none.
const CommandInfo* find_command(std::span<const std::string> path);
// The command as typed, from its record: "send", "live start".
std::string command_path(const CliCommand& command);

}  // namespace cli
