// The debug form of a parsed command line.
#pragma once

#include <string>

#include "cli/cli.hpp"

namespace cli {

// "Cli { command: Some(NewAlarm { self_id: \"test-id\", … }) }".
std::string debug(const Cli& cli);
std::string debug(const CliCommand& command);

}  // namespace cli
