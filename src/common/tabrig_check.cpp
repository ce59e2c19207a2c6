/*
 * Checks the exact text of a framed message, and that Tabrig::create reports NotFound when
 * KIV_HOME names a per-process path under the temporary directory.
 */
#include "common/tabrig.hpp"

#include <system_error>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/tabrig_compat.hpp"

namespace common::tabrig::tests {

VORN_CASE(common::tabrig, frame_message_matches_hook_sentinel_format) {
    CHECK_EQ(frame_message("alice", "hello world"), "--- [INCOMING] message from alice ---\nhello world");
}

VORN_CASE(common::tabrig, new_returns_notfound_when_tabrig_missing) {
    check::EnvLock lock;
    auto dir = platform::temp_dir() / ("kiv-tabrig-test-" + std::to_string(platform::process_id()));
    platform::env_set("KIV_HOME", dir.string());
    auto result = Tabrig::create();
    // Cleanup comes before the checks, so it happens whatever they find; ec keeps a filesystem
    // error in remove_all from throwing.
    platform::env_remove("KIV_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    CHECK(!result.has_value(), "tabrig must not be found in an empty home");
    CHECK(result.error().kind == platform::ErrorKind::NotFound, result.error().message);
}

}  // namespace common::tabrig::tests
