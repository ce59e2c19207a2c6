/*
 * Checks when compute_settings_update asks for a rewrite of the settings and what the new document
 * looks like, and that parse_vorn picks the right export line. An empty result means there is
 * nothing to write, either because both values already match or because the root is no object.
 * Otherwise the cases look at the two env members and, where siblings exist, at their order.
 */
#include "vorn/plugin_session_start.hpp"

#include "check/harness.hpp"
#include "compat/plugin_session_start_compat.hpp"

namespace vorn::plugin_session_start::tests {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing this list also compares the position of
// the members.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// The document is const, and operator[] on a const JSON object requires the key to exist, so this
// suits only results that must hold both members.
void check_env(const Json& doc, const char* vorn, const char* live) {
    CHECK(doc["env"].is_object());
    CHECK_EQ(doc["env"]["VORN"].get<std::string>(), vorn);
    CHECK_EQ(doc["env"]["LIVE"].get<std::string>(), live);
}

}  // namespace

VORN_CASE(vorn::plugin_session_start, match_returns_none) {
    Json settings{{"env", Json{{"VORN", "X"}, {"LIVE", "X live"}}}};
    CHECK(!compute_settings_update(settings, "X", "X live").has_value());
}

VORN_CASE(vorn::plugin_session_start, drift_returns_updated_value_preserving_sibling_order) {
    Json settings{{"permissions", Json{{"allow", Json::array({"Bash"})}}},
                  {"env", Json{{"VORN", "OLD"}, {"LIVE", "OLD live"}}}};
    auto updated = compute_settings_update(settings, "NEW", "NEW live");
    CHECK(updated.has_value());
    // env was second and stays second: its values are replaced where they stand.
    CHECK(keys(*updated) == std::vector<std::string>({"permissions", "env"}));
    check_env(*updated, "NEW", "NEW live");
}

VORN_CASE(vorn::plugin_session_start, missing_env_object_is_created_preserving_siblings) {
    Json settings{{"permissions", Json{{"allow", Json::array({"Bash"})}}}};
    auto updated = compute_settings_update(settings, "X", "X live");
    CHECK(updated.has_value());
    // With no env to replace, the new one goes behind the existing members.
    CHECK(keys(*updated) == std::vector<std::string>({"permissions", "env"}));
    CHECK((*updated)["permissions"] == settings["permissions"]);
    check_env(*updated, "X", "X live");
}

VORN_CASE(vorn::plugin_session_start, non_object_env_is_replaced) {
    // A string cannot take members, so env has to become an object first; the old text is lost.
    Json settings{{"env", "oops"}};
    auto updated = compute_settings_update(settings, "X", "X live");
    CHECK(updated.has_value());
    check_env(*updated, "X", "X live");
}

VORN_CASE(vorn::plugin_session_start, non_object_root_returns_none) {
    CHECK(!compute_settings_update(Json::array({1, 2, 3}), "X", "X live").has_value());
    CHECK(!compute_settings_update(Json("string"), "X", "X live").has_value());
}

VORN_CASE(vorn::plugin_session_start, partial_drift_returns_some) {
    // VORN already matches, but a missing LIVE counts as drift just like a wrong one.
    Json settings{{"env", Json{{"VORN", "X"}}}};
    auto updated = compute_settings_update(settings, "X", "X live");
    CHECK(updated.has_value());
    check_env(*updated, "X", "X live");
}

VORN_CASE(vorn::plugin_session_start, parse_vorn_returns_last_export_line) {
    // VORN is exported twice, and the later line wins as it would in a shell. The LIVE line
    // between them must not be picked up, and the quotes are not part of the value.
    auto text = "export VORN=\"/old/path/vorn.exe\"\nexport LIVE=\"/old/path/vorn.exe live\"\n"
                "export VORN=\"/new/path/vorn.exe\"\n";
    auto vorn = parse_vorn(text);
    CHECK(vorn.has_value());
    CHECK_EQ(*vorn, "/new/path/vorn.exe");
}

VORN_CASE(vorn::plugin_session_start, parse_vorn_returns_none_when_absent) {
    // The name must match up to the equals sign; sharing the prefix VORN is not enough.
    CHECK(!parse_vorn("export VORN_SESSION_ID=\"abc\"\n").has_value());
}

}  // namespace vorn::plugin_session_start::tests
