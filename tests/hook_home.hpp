// The hook commands as the host runs them, for the tests that drive them: the built binary, a payload on
// standard input, a private home, and what the host would read back.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "testing/child.hpp"
#include "vorn_home.hpp"

namespace hook_home {

using namespace std::chrono_literals;
using vorn_home::has;
using vorn_home::Ran;
using vorn_home::Env;

inline constexpr const char* kSession = "0b6f1c8e-4d2a-4c55-9e0f-3a7d2b1c9e44";
inline constexpr const char* kHeader = "vorn: mail for alpha (answer with: echo \"<text>\" | \"$VORN\" send <sender> alpha)";

inline std::string payload(const std::string& event, const std::string& extra = {}) {
    return std::string(R"({"session_id":")") + kSession + R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp",)" +
           R"("hook_event_name":")" + event + "\"" + extra + "}";
}

// Every regular file below `root` with its content: a before/after picture that shows any write.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(root)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = *platform::read_file(entry.path());
    }
    return files;
}

struct HookHome : vorn_home::Home {
    // Hooks never reach the user's own settings or a real terminal session's variables; a variable given in
    // `extra` replaces the one set here.
    Env hook_env(const Env& extra = {}) const {
        Env env{{"HOME", (scratch.path() / "user").string()}, {"CLAUDE_CONFIG_DIR", (scratch.path() / "config").string()},
                {"CLAUDE_ENV_FILE", std::nullopt}, {"CLAUDE_CODE_ENTRYPOINT", std::nullopt},
                {"CLAUDE_PLUGIN_ROOT", std::nullopt}, {"CLAUDE_PLUGIN_DATA", std::nullopt}};
#ifndef _WIN32
        // A vorn installed on the machine would be taken for the stable executable the hooks name.
        env.emplace_back("PATH", "/usr/bin:/bin");
#endif
        return vorn_home::merged(std::move(env), extra);
    }

    platform::Child spawn_hook(const std::string& command, const std::string& input, const Env& extra = {}) const {
        return spawn({command}, input, hook_env(extra));
    }

    Ran hook(const std::string& command, const std::string& input, const Env& extra = {}) const {
        return vorn_home::finish(spawn_hook(command, input, extra), timeout, command);
    }

    void setup_in_session(const std::string& id, const std::string& session = kSession) const { setup(id, session); }

    void send(const std::string& to, const std::string& from, const std::string& body, bool deferred) const {
        std::vector<std::string> args{"send", to, from};
        if (deferred) args.push_back("--deferred");
        auto sent = run(args, body);
        CHECK_EQ(sent.status, 0, sent.err);
    }

    std::int64_t waiting(const std::string& id) const {
        auto count = common::spool::pending_count(id, vornery());
        CHECK(count.has_value(), "cannot count the mail of ", id);
        return *count;
    }

    bool marker(const std::string& id) const { return platform::exists(vornery() / id / ".has-messages"); }

    // The saved whole texts of oversize messages, by name.
    std::vector<std::filesystem::path> oversize_files() const {
        std::vector<std::filesystem::path> files;
        auto dir = scratch.path() / "oversize-mail";
        if (!std::filesystem::exists(dir)) return files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }
};

// The hook's standard output as the host reads it: one JSON object naming the event and carrying the context,
// with at most the line for the user beside it.
inline common::json::Json output_of(const Ran& ran) {
    auto doc = common::json::parse_strict(ran.out);
    CHECK(doc.has_value() && doc->is_object(), "not one JSON object: ", check::show(ran.out));
    for (const auto& [key, value] : doc->items()) {
        CHECK(key == "hookSpecificOutput" || (key == "systemMessage" && value.is_string()), "unexpected member ", key);
    }
    return *doc;
}

inline std::string context_of(const Ran& ran, const std::string& event) {
    auto doc = output_of(ran);
    const auto& specific = doc.at("hookSpecificOutput");
    CHECK_EQ(specific.size(), 2u, ran.out);
    CHECK_EQ(specific.at("hookEventName").get<std::string>(), event);
    return specific.at("additionalContext").get<std::string>();
}

// The line the host shows the user; empty when the output has none.
inline std::string notice_of(const Ran& ran) {
    auto doc = output_of(ran);
    return doc.contains("systemMessage") ? doc.at("systemMessage").get<std::string>() : std::string();
}

}  // namespace hook_home
