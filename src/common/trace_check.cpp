#include "common/trace.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace common::trace::tests {
namespace {

// Takes the lock (refusing when an earlier holder failed), applies the value, asks, and removes KIV_TRACE.
bool enabled_with(const char* value) {
    check::EnvLock lock;
    check::require_unmarked(lock);
    if (value != nullptr) {
        platform::env_set("KIV_TRACE", value);
    } else {
        platform::env_remove("KIV_TRACE");
    }
    bool result = enabled();
    platform::env_remove("KIV_TRACE");
    return result;
}

}  // namespace

VORN_CASE(common::trace, enabled_false_when_unset) { CHECK(!enabled_with(nullptr)); }
VORN_CASE(common::trace, enabled_true_when_one) { CHECK(enabled_with("1")); }
VORN_CASE(common::trace, enabled_false_when_zero) { CHECK(!enabled_with("0")); }
VORN_CASE(common::trace, enabled_false_when_empty) { CHECK(!enabled_with("")); }
VORN_CASE(common::trace, enabled_true_for_arbitrary_truthy_string) { CHECK(enabled_with("yes")); }

}  // namespace common::trace::tests
