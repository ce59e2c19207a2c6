/*
 * Checks the manifest lookup with one valid document and several that break off at different
 * steps, then the path comparison with and without a file on disk, then the shared constants.
 * Three of the manifests come from manifest_with, so those cases differ only in the value under
 * the plugin's key.
 */
#include "common/handoff.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"
#include "vorn/poll.hpp"

namespace common::handoff::tests {
namespace {

using Json = nlohmann::ordered_json;

// The entry goes in as given, so the caller supplies the array around the install records as well.
Json manifest_with(Json entry) { return Json{{"version", 2}, {"plugins", Json{{"kiv@lumbry", std::move(entry)}}}}; }

}  // namespace

VORN_CASE(common::handoff, extract_from_valid_manifest) {
    auto manifest = manifest_with(Json::array({Json{{"installPath", "/path/to/kiv"}, {"version", "1.8.5"}}}));
    auto path = extract_install_path(manifest);
    CHECK(path.has_value());
    CHECK_EQ(*path, "/path/to/kiv");
}

VORN_CASE(common::handoff, missing_plugin_returns_none) {
    // Well formed throughout but under another key, so the lookup ends at the search for the
    // plugin.
    Json manifest{{"version", 2},
                  {"plugins", Json{{"other@mp", Json::array({Json{{"installPath", "/x"}}})}}}};
    CHECK(!extract_install_path(manifest).has_value());
}

VORN_CASE(common::handoff, malformed_structure_returns_none) {
    // The type check has to stop here, before a key is looked up in a string.
    Json manifest{{"version", 2}, {"plugins", "not an object"}};
    CHECK(!extract_install_path(manifest).has_value());
}

// The lookup must test for this before it calls front(), which is undefined on an empty array.
VORN_CASE(common::handoff, empty_array_returns_none) {
    CHECK(!extract_install_path(manifest_with(Json::array())).has_value());
}

VORN_CASE(common::handoff, missing_install_path_field_returns_none) {
    CHECK(!extract_install_path(manifest_with(Json::array({Json{{"version", "1.8.5"}}}))).has_value());
}

VORN_CASE(common::handoff, is_same_file_literal_equality) {
    CHECK(is_same_file("/some/path/vorn.exe", "/some/path/vorn.exe"));
}

VORN_CASE(common::handoff, is_same_file_nonexistent_returns_false) {
    // The components differ, so the answer comes from canonical, which fails on missing files.
    CHECK(!is_same_file("/nonexistent/a/vorn.exe", "/nonexistent/b/vorn.exe"));
}

VORN_CASE(common::handoff, is_same_file_same_canonical_via_tempfile) {
    check::ScratchDir scratch;
    auto file = scratch.path() / "x.exe";
    CHECK(platform::write_file(file, "").has_value());
    CHECK(is_same_file(file, file));
    // The interior "." disappears when the path is split, so this pair matches by components
    // alone.
    CHECK(is_same_file(file, scratch.path() / "." / "x.exe"));
}

VORN_CASE(common::handoff, env_var_constants_are_stable) {
    // Evaluated at compile time: a changed name stops the build instead of failing a run.
    static_assert(kHandoffChildEnv == "VORN_HANDOFF_CHILD");
    static_assert(kUnderWrapperEnv == "VORN_UNDER_WRAPPER");
    static_assert(kPluginKey == "kiv@lumbry");
}

VORN_CASE(common::handoff, handoff_child_env_constant_stable) { static_assert(kHandoffChildEnv == "VORN_HANDOFF_CHILD"); }

VORN_CASE(common::handoff, under_wrapper_env_constant_stable) { static_assert(kUnderWrapperEnv == "VORN_UNDER_WRAPPER"); }

}  // namespace common::handoff::tests
