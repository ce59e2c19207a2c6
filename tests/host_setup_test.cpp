// Setting the host up at a session's start, through the real binary in a private home: the settings file stays
// the user's (mode, links, a save made meanwhile), the executable it names outlives the plugin's copy, exports
// carry no control characters, and doctor takes back entries that name a vorn that is gone.
#include <atomic>
#include <set>
#include <thread>

#include "hook_home.hpp"
#include "vorn/host_setup.hpp"

namespace host_setup_e2e::tests {

using namespace hook_home;
namespace fs = std::filesystem;
using Json = common::json::Json;

// The vorn under test as the hook sees itself: absolute, links resolved.
fs::path running_binary() {
    fs::path binary(VORN_BINARY);
    if (!binary.is_absolute()) binary = platform::current_executable()->parent_path() / binary;
    return fs::canonical(binary);
}

Json read_json(const fs::path& path) {
    auto text = platform::read_file(path);
    CHECK(text.has_value(), path.string());
    auto doc = common::json::parse_strict(*text);
    CHECK(doc.has_value(), check::show(*text));
    return *doc;
}

std::string env_member(const Json& settings, const char* name) {
    const Json* env = common::json::member(settings, "env");
    const Json* value = env ? common::json::member(*env, name) : nullptr;
    return value && value->is_string() ? value->get<std::string>() : std::string("<none>");
}

// Every name in the directory: a temporary left behind shows here.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()); }

Ran session_start(const HookHome& home, Env extra = {}) {
    extra.emplace_back("CLAUDE_ENV_FILE", (home.scratch.path() / "env.sh").string());
    auto ran = home.hook("plugin-session-start", payload("SessionStart"), std::move(extra));
    CHECK(ran.status == 0, ran.err);
    return ran;
}

VORN_CASE(host_setup_e2e, settings_keep_their_mode_and_links) {
    check::only_on({"linux"}, "file modes and symbolic links are POSIX's (Wine makes no links)");
    struct Row {
        const char* what;
        unsigned mode;
        // Links from config/settings.json to the real file, each as (where, what it holds), the real file last.
        std::vector<std::pair<std::string, std::string>> links;
    };
    const Row rows[] = {
        {"a private file", 0600, {}},
        {"a chain of two links into a dotfiles repository", 0640,
         {{"config/settings.json", "../dotfiles/claude.json"}, {"dotfiles/claude.json", "repo/settings.json"}}},
    };
    for (const auto& row : rows) {
        HookHome home;
        const auto root = home.scratch.path();
        fs::create_directories(root / "config");
        fs::create_directories(root / "dotfiles" / "repo");
        auto real = row.links.empty() ? root / "config" / "settings.json" : root / "dotfiles" / "repo" / "settings.json";
        CHECK(platform::write_file(real, R"({"apiKeyHelper":"secret","env":{"A":"1"}})").has_value());
        fs::permissions(real, fs::perms(row.mode), fs::perm_options::replace);
        for (const auto& [where, to] : row.links) fs::create_symlink(to, root / where);

        (void)session_start(home);

        for (const auto& [where, to] : row.links) {
            CHECK(fs::is_symlink(root / where), row.what, ": ", where, " is no longer a link");
            CHECK_EQ(fs::read_symlink(root / where).string(), to, row.what);
        }
        CHECK_EQ(mode_of(real), row.mode, row.what);
        auto settings = read_json(real);
        CHECK_EQ(env_member(settings, "VORN"), running_binary().generic_string(), row.what);
        CHECK_EQ(env_member(settings, "A"), "1", row.what);
        CHECK_EQ(settings.at("apiKeyHelper").get<std::string>(), "secret", row.what);
        for (const auto& dir : {root / "config", root / "dotfiles", root / "dotfiles" / "repo"}) {
            for (const auto& name : names_in(dir)) CHECK(!name.ends_with(".tmp"), row.what, ": left ", name);
        }
    }
}

// The user saves the file at the moment the hook is writing it (its temporary exists): their save must survive,
// and the hook's members still get in on top of it.
VORN_CASE(host_setup_e2e, a_save_made_while_the_hook_writes_is_kept) {
    int caught = 0;
    for (int trial = 0; trial < 30 && caught < 5; ++trial) {
        HookHome home;
        const auto config = home.scratch.path() / "config";
        fs::create_directories(config);
        const auto file = config / "settings.json";
        CHECK(platform::write_file(file, R"({"saved":0,"env":{}})").has_value());
        auto child = home.spawn_hook("plugin-session-start", payload("SessionStart"));
        std::atomic<bool> done{false};
        std::optional<int> status;
        std::thread waiter([&] {
            status = child.wait_for(20s);
            done = true;
        });
        bool saved = false;
        while (!done && !saved) {
            for (const auto& name : names_in(config)) {
                if (name.starts_with(".settings.json.") && name.ends_with(".tmp")) {
                    // An editor's quick save: a whole new file renamed over the old one, not waiting for the disk.
                    CHECK(platform::write_file(config / "editor.swp", R"({"saved":1,"env":{}})").has_value());
                    CHECK(platform::rename_replace(config / "editor.swp", file).has_value());
                    saved = true;
                    break;
                }
            }
        }
        waiter.join();
        CHECK(status == std::optional<int>(0), child.err());
        auto settings = read_json(file);
        CHECK_EQ(settings.at("saved").get<int>(), saved ? 1 : 0, "trial ", trial, ": the user's last save was lost");
        // Our members are in unless the save came after the hook's own replacement, which leaves the save alone.
        bool ours = env_member(settings, "VORN") == running_binary().generic_string();
        CHECK(ours || saved, "trial ", trial, ": ", settings.dump());
        if (saved && ours) ++caught;
    }
    CHECK(caught > 0, "in no trial did the hook write after a save made while it was writing");
}

// The loop behind every settings write: a save that lands between our read and our write makes it start over
// from the saved content; one that keeps coming makes it give up with the file as the user left it.
VORN_CASE(host_setup_e2e, rewrite_starts_over_after_a_save_and_gives_up_on_a_file_that_keeps_changing) {
    check::ScratchDir scratch;
    const auto file = scratch.path() / "settings.json";
    struct Row {
        int saves;  // how many of the change's calls save the file first, as the user would
        bool written;
        const char* after;
    };
    const Row rows[] = {
        {0, true, "{\n  \"user\": 0,\n  \"ours\": true\n}\n"},
        {1, true, "{\n  \"user\": 1,\n  \"ours\": true\n}\n"},
        {vorn::host_setup::kRewriteAttempts - 1, true, nullptr},
        {vorn::host_setup::kRewriteAttempts, false, nullptr},
    };
    for (const auto& row : rows) {
        CHECK(platform::write_file(file, R"({"user":0})").has_value());
        int calls = 0;
        auto written = vorn::host_setup::rewrite_settings(file, [&](const Json& settings) -> std::optional<Json> {
            if (calls++ < row.saves) CHECK(platform::write_file(file, "{\"user\":" + std::to_string(calls) + "}").has_value());
            Json updated = settings;
            updated["ours"] = true;
            return updated;
        });
        CHECK_EQ(written.has_value(), row.written, row.saves, written ? "" : written.error().message);
        auto text = *platform::read_file(file);
        if (row.after) CHECK_EQ(text, row.after, row.saves);
        // Ours on top of the user's last save, or, given up, the user's last save untouched.
        auto last = "\"user\": " + std::to_string(row.saves);
        CHECK(row.written ? has(text, last) && has(text, "\"ours\": true") : text == "{\"user\":" + std::to_string(row.saves) + "}",
              row.saves, ": ", text);
        for (const auto& name : names_in(scratch.path())) CHECK(name == "settings.json", "left ", name);
    }
    // Never created, never written when absent or not JSON.
    CHECK(!vorn::host_setup::rewrite_settings(scratch.path() / "absent.json", [](const Json& s) { return s; }).has_value());
    CHECK(!platform::exists(scratch.path() / "absent.json"));
    CHECK(platform::write_file(file, "{,}").has_value());
    CHECK(!vorn::host_setup::rewrite_settings(file, [](const Json& s) { return s; }).has_value());
    CHECK_EQ(*platform::read_file(file), "{,}");
}

// Which vorn the session names: an installed one on PATH, else the plugin data directory's copy, else the running
// one; never the plugin's own copy or the build directory of the running vorn.
VORN_CASE(host_setup_e2e, sessions_name_a_vorn_that_outlives_the_plugin_copy) {
    const auto running = running_binary();
    const auto name = platform::executable_name("vorn");
    const char* sep = platform::system_name() == "linux" ? ":" : ";";
    enum class Expect { Installed, DataCopy, Running };
    struct Row {
        const char* what;
        bool installed;      // an executable vorn in scratch/installed, which is on PATH
        bool data_dir;       // CLAUDE_PLUGIN_DATA set
        const char* stale;   // content of an old copy already in the data directory, or null
        Expect expect;
    };
    const Row rows[] = {
        {"installed on PATH", true, true, nullptr, Expect::Installed},
        {"plugin data only", false, true, nullptr, Expect::DataCopy},
        {"plugin data holding an older copy", false, true, "old build", Expect::DataCopy},
        {"neither", false, false, nullptr, Expect::Running},
    };
    for (const auto& row : rows) {
        HookHome home;
        const auto root = home.scratch.path();
        fs::create_directories(root / "config");
        CHECK(platform::write_file(root / "config" / "settings.json", "{}").has_value());
        // On PATH but never chosen: the plugin's own bin directory and the running vorn's directory.
        const auto plugin = root / "plugin";
        fs::create_directories(plugin / "bin");
        CHECK(platform::write_file(plugin / "bin" / name, "plugin copy").has_value());
        fs::permissions(plugin / "bin" / name, fs::perms::owner_all);
        std::string path = (plugin / "bin").string() + sep + running.parent_path().string() + sep + "relative/bin";
        fs::create_directories(root / "installed");
        if (row.installed) {
            CHECK(platform::write_file(root / "installed" / name, "installed").has_value());
            fs::permissions(root / "installed" / name, fs::perms::owner_all);
        }
        path += sep + (root / "installed").string();
        const auto data = root / "plugin-data";
        if (row.stale) {
            fs::create_directories(data / "bin");
            CHECK(platform::write_file(data / "bin" / name, row.stale).has_value());
        }
        Env env{{"PATH", path}, {"CLAUDE_PLUGIN_ROOT", plugin.string()}};
        env.emplace_back("CLAUDE_PLUGIN_DATA", row.data_dir ? std::optional<std::string>(data.string()) : std::nullopt);

        (void)session_start(home, env);

        fs::path expected = row.expect == Expect::Installed  ? root / "installed" / name
                            : row.expect == Expect::DataCopy ? data / "bin" / name
                                                             : running;
        auto exports = platform::read_file(root / "env.sh");
        CHECK(exports.has_value(), row.what);
        CHECK(has(*exports, "export VORN=\"" + expected.generic_string() + "\"\n"), row.what, ": ", *exports);
        CHECK_EQ(env_member(read_json(root / "config" / "settings.json"), "LIVE"), expected.generic_string() + " live",
                 row.what);
        if (row.expect == Expect::DataCopy) {
            CHECK(*platform::read_file(expected) == *platform::read_file(running), row.what, ": the copy differs");
            if (platform::system_name() == "linux") {
                if (!row.stale) CHECK_EQ(mode_of(data / "bin"), 0700u, row.what);  // made by the hook
                CHECK_EQ(mode_of(expected), 0755u, row.what);
            }
        } else {
            CHECK(!fs::exists(data / "bin" / name), row.what, ": a copy was made");
        }
    }
}

VORN_CASE(host_setup_e2e, session_ids_with_control_characters_are_not_exported) {
    // JSON escapes of NUL, SOH, TAB, ESC, US and DEL inside an otherwise plain id.
    const char* escapes[] = {"\\u0000", "\\u0001", "\\t", "\\u001b", "\\u001f", "\\u007f"};
    const auto exe = running_binary().generic_string();
    for (const char* escape : escapes) {
        HookHome home;
        auto ran = home.hook("plugin-session-start",
                             std::string(R"({"session_id":"abc)") + escape + R"(def","hook_event_name":"SessionStart"})",
                             {{"CLAUDE_ENV_FILE", (home.scratch.path() / "env.sh").string()}});
        CHECK_EQ(ran.status, 0, escape);
        CHECK_EQ(*platform::read_file(home.scratch.path() / "env.sh"),
                 "export VORN=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n", escape);
    }
}

VORN_CASE(host_setup_e2e, doctor_removes_settings_entries_naming_a_missing_vorn) {
    const auto exe = running_binary().generic_string();
    const std::string gone = (platform::temp_dir() / "no-such-dir-vorn" / "vorn").generic_string();
    struct Row {
        const char* what;
        std::string before;
        std::string after;  // the file after `doctor --fix`; the same text when nothing is wrong
    };
    const Row rows[] = {
        {"both gone",
         R"({"model":"m","env":{"A":"1","VORN":")" + gone + R"(","LIVE":")" + gone + R"( live","B":"2"},"z":1})",
         "{\n  \"model\": \"m\",\n  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  },\n  \"z\": 1\n}\n"},
        {"LIVE is the user's own command", R"({"env":{"VORN":")" + gone + R"(","LIVE":"my-live"}})",
         "{\n  \"env\": {\n    \"LIVE\": \"my-live\"\n  }\n}\n"},
        {"both there", R"({"env":{"VORN":")" + exe + R"(","LIVE":")" + exe + R"( live"}})",
         R"({"env":{"VORN":")" + exe + R"(","LIVE":")" + exe + R"( live"}})"},
    };
    for (const auto& row : rows) {
        HookHome home;
        const auto config = home.scratch.path() / "config";
        fs::create_directories(config);
        CHECK(platform::write_file(config / "settings.json", row.before).has_value());
        const bool broken = row.after != row.before;
        Env env{{"CLAUDE_CONFIG_DIR", config.string()}};

        auto looked = home.spawn({"doctor"}, {}, env);
        CHECK(looked.wait_for(20s) == std::optional<int>(broken ? 1 : 0), row.what, ": ", looked.out(), looked.err());
        CHECK_EQ(has(looked.out(), "problem: " + platform::path_text_lossy(config / "settings.json") + ": env.VORN"),
                 broken, row.what, ": ", looked.out());
        CHECK_EQ(*platform::read_file(config / "settings.json"), row.before, row.what, ": doctor without --fix wrote");

        auto fixed = home.spawn({"doctor", "--fix"}, {}, env);
        CHECK(fixed.wait_for(20s) == std::optional<int>(0), row.what, ": ", fixed.out(), fixed.err());
        CHECK_EQ(has(fixed.out(), "fixed: "), broken, row.what, ": ", fixed.out());
        CHECK_EQ(*platform::read_file(config / "settings.json"), row.after, row.what);
    }
}

}  // namespace host_setup_e2e::tests
