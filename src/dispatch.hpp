// From a parsed command line to the handler that runs it.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace dispatch {

// Runs the command and returns the exit status (see vorn::commands for the statuses). A command that works below
// the home has it resolved first: when no home can be resolved or created, it exits 78 without running. A command
// this build does not run says so, by the name it was typed with, and exits 1.
int run(const cli::Cli& cli);

// The command paths ("reboot", "live start"; hidden ones too) that parse but do not run in this build, for help.
std::vector<std::string> not_in_build();

}  // namespace dispatch
