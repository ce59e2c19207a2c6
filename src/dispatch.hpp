// From a parsed command line to the handler that runs it.
#pragma once

#include "cli.hpp"

namespace dispatch {

// Runs the command and returns the exit status (see vorn::commands for the statuses).
int run(const cli::Cli& cli);

}  // namespace dispatch
