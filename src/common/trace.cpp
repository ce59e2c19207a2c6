#include "common/trace.hpp"

#include "platform/platform.hpp"

namespace common::trace {

bool enabled() {
    auto value = platform::env_utf8("KIV_TRACE");
    return value && !value->empty() && *value != "0";
}

}  // namespace common::trace
