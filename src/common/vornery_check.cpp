/*
 * Checks which directory kiv_home settles on under different environments and that the directory
 * exists afterwards. Each case opens with the fixture, changes the variables, and only then calls
 * the function, as the lookup depends on the environment at that moment.
 */
#include "common/vornery.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/vornery_compat.hpp"
#include "platform/platform.hpp"

namespace common::vornery::tests {

// The order matters: locals are destroyed in reverse, so the scratch directory goes first, then
// the snapshot, and the lock last. The final line has no semicolon because each use supplies it.
#define VORNERY_FIXTURE                                                                   \
    check::EnvLock lock;                                                                  \
    check::EnvSnapshot snapshot{"KIV_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE"};       \
    check::ScratchDir scratch

VORN_CASE(common::vornery, kiv_home_honors_env_override) {
    VORNERY_FIXTURE;
    auto custom = scratch.path() / "custom-kiv";
    platform::env_set("KIV_HOME", custom.string());
    auto home = kiv_home();
    CHECK(home == custom, "kiv_home must return KIV_HOME value verbatim");
    CHECK(std::filesystem::is_directory(custom), "kiv_home must create the KIV_HOME dir eagerly");
}

VORN_CASE(common::vornery, kiv_home_ignores_empty_env_override) {
    VORNERY_FIXTURE;
    // Set but empty, unlike the next case, which removes the variable; both must end at
    // LOCALAPPDATA/kiv.
    platform::env_set("KIV_HOME", "");
    platform::env_set("LOCALAPPDATA", scratch.path().string());
    auto home = kiv_home();
    CHECK(!home.empty() && home == scratch.path() / "kiv", "empty KIV_HOME must yield the platform default");
}

VORN_CASE(common::vornery, platform_default_uses_localappdata_on_windows) {
    VORNERY_FIXTURE;
    platform::env_remove("KIV_HOME");
    platform::env_set("LOCALAPPDATA", scratch.path().string());
    auto home = kiv_home();
    CHECK(home == scratch.path() / "kiv");
    CHECK(std::filesystem::is_directory(home));
}

VORN_CASE(common::vornery, bin_dir_is_kiv_home_bin_and_exists) {
    VORNERY_FIXTURE;
    auto custom = scratch.path() / "custom-kiv-bin";
    platform::env_set("KIV_HOME", custom.string());
    auto bin = bin_dir();
    CHECK(bin == custom / "bin");
    CHECK(std::filesystem::is_directory(bin));
}

}  // namespace common::vornery::tests
