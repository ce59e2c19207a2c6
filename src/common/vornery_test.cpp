/*
 * Runs platform_default through combinations of LOCALAPPDATA and USERPROFILE, each set, empty or
 * unset. Every row first puts both variables in place, then expects either a path or a
 * platform::Stop with one exact message.
 */
#include "common/vornery.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/vornery_compat.hpp"
#include "platform/platform.hpp"

namespace common::vornery::tests {

VORN_CASE(common::vornery, platform_default_resolution_table) {
    check::EnvLock lock;
    check::EnvSnapshot snapshot{"LOCALAPPDATA", "USERPROFILE", "HOME", "XDG_DATA_HOME"};
    using Env = std::optional<std::string>;
    using Path = std::filesystem::path;
    // Joined with operator/, as the expected paths are, so both sides use the same separators on
    // any system.
    const Path local = Path("C:") / "Users" / "u" / "AppData" / "Local";
    const Path profile = Path("C:") / "Users" / "u";
    struct Row {
        Env localappdata, userprofile;
        std::optional<Path> expected;  // empty: the resolution stops
    };
    // A non-empty LOCALAPPDATA wins, and an empty one counts as unset: "" with the profile gives
    // the profile's AppData/Local/kiv. With both unset there is nothing to build on and the call
    // stops.
    const Row rows[] = {
        {local.string(), profile.string(), local / "kiv"},
        {local.string(), std::nullopt, local / "kiv"},
        {"", profile.string(), profile / "AppData" / "Local" / "kiv"},
        {std::nullopt, profile.string(), profile / "AppData" / "Local" / "kiv"},
        {std::nullopt, "", Path("AppData") / "Local" / "kiv"},  // an empty USERPROFILE is not rejected
        {"", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    // Only the two Windows variables take part: the Linux fallback is switched off by removing its inputs.
    platform::env_remove("HOME");
    platform::env_remove("XDG_DATA_HOME");
    for (const auto& row : rows) {
        const auto shown = check::cat("LOCALAPPDATA=", row.localappdata.value_or("<unset>"),
                                      " USERPROFILE=", row.userprofile.value_or("<unset>"));
        for (const auto& [name, value] : {std::pair{"LOCALAPPDATA", row.localappdata},
                                          std::pair{"USERPROFILE", row.userprofile}}) {
            // An empty optional removes the variable, while "" sets it to empty; both are set anew
            // for each row, so nothing carries over from the row before.
            value ? platform::env_set(name, *value) : platform::env_remove(name);
        }
        try {
            auto got = platform_default();
            CHECK(row.expected.has_value(), shown, ": resolved to ", got.string(), " instead of stopping");
            CHECK(got == *row.expected, shown, ": ", got.string(), " != ", row.expected->string());
        } catch (const platform::Stop& stop) {
            CHECK(!row.expected.has_value(), shown, ": stopped with ", stop.what());
            CHECK_EQ(std::string(stop.what()), "LOCALAPPDATA or USERPROFILE must be set on Windows", shown);
        }
    }
}

}  // namespace common::vornery::tests
