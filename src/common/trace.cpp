/*
 * Turns KIV_TRACE into a yes or no, and lets hook lines through to standard error only on yes.
 */
#include "common/trace.hpp"

#include <string>

#include "platform/platform.hpp"

namespace common::trace {

bool enabled() {
    auto value = platform::env_utf8("KIV_TRACE");
    return value && !value->empty() && *value != "0";
}

void hook_line(std::string_view text) {
    if (enabled()) platform::err_line("vorn hook: " + std::string(text));
}

}  // namespace common::trace
