// The diagnostic-tracing switch: KIV_TRACE, read on every call.
#pragma once

#include <string_view>

namespace common::trace {

// True when KIV_TRACE is set, valid UTF-8, not empty and not exactly "0".
bool enabled();

// "vorn hook: <text>" on standard error when tracing: what a hook or an operation run for one could not do, which
// the host never shows.
void hook_line(std::string_view text);

}  // namespace common::trace
