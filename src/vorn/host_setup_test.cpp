/*
 * Pins down two behaviours: which strings may be put in a shell line, and which members of a
 * settings object's `env` count as leftovers to be removed. Both cases walk tables of inputs. The
 * second passes in its own `exists` lookup over a fixed set of paths, then compares the reported
 * names with the cleaned copy of the same settings.
 */
#include "vorn/host_setup.hpp"

#include <set>

#include "check/harness.hpp"

namespace vorn::host_setup::tests {

using Json = nlohmann::ordered_json;

VORN_CASE(vorn::host_setup, export_safe_refuses_what_a_shell_line_cannot_carry) {
    const std::string accepted[] = {"", "0b6f1c8e-4d2a", "C:/Program Files/vorn/vorn.exe live", "caf\xc3\xa9 ~ !#%&*()'"};
    for (const auto& value : accepted) CHECK(export_safe(value), check::show(value));
    std::vector<std::string> refused = {"a\"b", "a\\b", "$HOME", "a`b`", "\x7f"};
    // Each control byte sits between ordinary letters, so checking only the ends of the value
    // would not pass. Building it as a one-character std::string keeps the zero byte, where a C
    // string would end.
    for (int c = 0; c < 0x20; ++c) refused.push_back("id" + std::string(1, static_cast<char>(c)) + "x");
    for (const auto& value : refused) CHECK(!export_safe(value), check::show(value));
}

VORN_CASE(vorn::host_setup, stale_entries_are_only_ours_naming_a_missing_file) {
    // "@" stands for the root of an absolute path: "" here, a drive on Windows.
    const std::string root = platform::system_name() == "linux" ? "" : "C:";
    auto rooted = [&](std::string text) {
        // The search restarts at the front each time, which ends only because `root` never
        // contains an "@".
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) text.replace(at, 1, root);
        return text;
    };
    const std::set<std::string> present = {rooted("@/opt/vorn/vorn")};
    // Compared with forward slashes, so the entry in `present` matches on Windows too.
    auto exists = [&](const std::filesystem::path& path) { return present.contains(path.generic_string()); };
    struct Row {
        const char* env;  // the env object
        std::vector<std::string> stale;
    };
    // The first two rows differ in member order but expect the same list: VORN comes before LIVE
    // however `env` is ordered.
    const Row rows[] = {
        {R"({"VORN":"@/gone/vorn","LIVE":"@/gone/vorn live"})", {"VORN", "LIVE"}},
        {R"({"LIVE":"@/gone/vorn live","X":"1","VORN":"@/gone/vorn"})", {"VORN", "LIVE"}},
        {R"({"VORN":"@/opt/vorn/vorn","LIVE":"@/opt/vorn/vorn live"})", {}},
        {R"({"VORN":"@/gone/vorn","LIVE":"@/opt/vorn/vorn live"})", {"VORN"}},
        // Not what we write: another command, a relative path, no string at all.
        {R"({"VORN":"vorn","LIVE":"@/gone/vorn serve"})", {}},
        {R"({"VORN":5,"LIVE":["@/gone/vorn live"]})", {}},
        {R"({"VORN":"","LIVE":" live"})", {}},
        {R"({})", {}},
    };
    for (const auto& row : rows) {
        auto settings = Json::parse(rooted(std::string(R"({"a":1,"env":)") + row.env + R"(,"z":2})"));
        CHECK(stale_entries(settings, exists) == row.stale, row.env);
        auto cleaned = without_stale_entries(settings, exists);
        CHECK_EQ(cleaned.has_value(), !row.stale.empty(), row.env);
        if (!cleaned) continue;
        // The expected text comes from erasing the stale names from the input. Since ordered_json
        // keeps insertion order, equal dumps also show that the other members stay in place. In
        // the first row `env` loses both members yet remains: {"a":1,"env":{},"z":2}.
        Json env = settings["env"];
        for (const auto& member : row.stale) env.erase(member);
        CHECK_EQ(cleaned->dump(), Json({{"a", 1}, {"env", env}, {"z", 2}}).dump(), row.env);
    }
    // Wrong shapes, an `env` that is a string and a top-level array, give an empty list.
    CHECK(stale_entries(Json::parse(rooted(R"({"env":"@/gone/vorn"})")), exists).empty());
    CHECK(stale_entries(Json::parse(rooted(R"([{"env":{"VORN":"@/gone/vorn"}}])")), exists).empty());
}

}  // namespace vorn::host_setup::tests
