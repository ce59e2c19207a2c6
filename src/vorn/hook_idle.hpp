// The idle hook's sentinel: when a live perch's session goes idle, leave .more-done in its psyche companion.
#pragma once

#include <string>

#include "common/context.hpp"

namespace vorn::hook_idle {

// Writes an empty <vornery>/<id>-psyche/.more-done below the context's home when, in this order: the context's
// VORN_ECHO_COMMUNE is not set (non-empty), <id>'s record reads and parses, its state is Live, its session id is
// not empty, and the psyche's ready file exists. An existing sentinel is truncated in place, so its creation time
// is kept. Nothing is ever reported.
void write_more_done_sentinel(const common::context::Context& context, const std::string& id);

}  // namespace vorn::hook_idle
