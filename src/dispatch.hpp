// From a parsed command line to the handler that runs it, and the exit statuses vorn uses.
#pragma once

#include "cli.hpp"

namespace dispatch {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
// Reserved for the poll loop's "defer" answer to a wrapper; nothing else may exit with it.
inline constexpr int kExitDefer = 2;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitInternal = 70;

// Runs the command and returns the exit status. A bare `vorn` never reaches here (the parser shows help).
int run(const cli::Cli& cli);

}  // namespace dispatch
