// From a parsed command line to the handler that runs it.
#pragma once

#include "cli.hpp"

namespace dispatch {

// Runs the command and returns the exit status (see vorn::commands for the statuses). A command that works below
// the home has it resolved first: when no home can be resolved or created, it exits 78 without running.
int run(const cli::Cli& cli);

}  // namespace dispatch
