// The diagnostic-tracing switch: KIV_TRACE, read on every call.
#pragma once

namespace common::trace {

// True when KIV_TRACE is set, valid UTF-8, not empty and not exactly "0".
bool enabled();

}  // namespace common::trace
