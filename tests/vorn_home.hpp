// The one way tests run the built vorn binary: every child gets the same cleared variables and the same start-up
// policy, with its standard input, variables of its own and a time limit. Beside it, a private KIV_HOME and the
// helpers its tests share. The test process's own environment is never changed.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/registry.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"

namespace vorn_home {

using namespace std::chrono_literals;

// Variables to set (value) or remove (empty) in a child's environment.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Ran {
    int status;
    std::string out, err;
};

// `over` laid on `base`: a variable named in both keeps its place in `base` and takes its value from `over`.
inline Env merged(Env base, const Env& over) {
    for (const auto& [name, value] : over) {
        auto same = std::find_if(base.begin(), base.end(), [&](const auto& e) { return e.first == name; });
        if (same != base.end()) {
            same->second = value;
        } else {
            base.emplace_back(name, value);
        }
    }
    return base;
}

// What the session running the tests may have set and would change what vorn does: tracing, the session a perch
// belongs to, the mark of a hand-over child, the guard of an echoing idle hook, and vorn-faults' injected fault.
inline Env cleared() {
    return {{"KIV_TRACE", std::nullopt},         {"VORN_SESSION_ID", std::nullopt},
            {"VORN_HANDOFF_CHILD", std::nullopt}, {"VORN_ECHO_COMMUNE", std::nullopt},
            {"VORN_FAULT_KILL_AT", std::nullopt}};
}

// Every variable that can name a home removed, then `set` laid on.
inline Env without_home(const Env& set = {}) {
    return merged({{"KIV_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
                  set);
}

// Starts `argv` (the program first) with `env` laid on the cleared variables, and does not wait for it.
inline platform::Child start(const std::vector<std::string>& argv, const Env& env = {}, std::string input = {}) {
    platform::Child::Options options;
    options.env = merged(cleared(), env);
    options.stdin_text = std::move(input);
    // Under Wine, CreateProcess now and then fails ("Internal error") while another test starts a process; such a
    // start is tried again there. Anywhere else a start that fails fails the test.
    const int attempts = platform::system_name() == "wine" ? 5 : 1;
    for (int attempt = 1;; ++attempt) {
        try {
            return check::spawn(argv, options);
        } catch (const check::Failure& failure) {
            if (attempt >= attempts || !std::string_view(failure.what()).starts_with("cannot start")) throw;
            std::this_thread::sleep_for(50ms);
        }
    }
}

// Waits for a started child to end and takes what it wrote; `what` names it when it does not end in time.
inline Ran finish(platform::Child child, std::chrono::milliseconds timeout, const std::string& what) {
    auto status = child.wait_for(timeout);
    CHECK(status.has_value(), what, " did not finish");
    return {*status, child.out(), child.err()};
}

// Starts `program` (vorn or a build of it such as vorn-faults) with `args`.
inline platform::Child spawn_program(const std::string& program, std::vector<std::string> args, const Env& env = {},
                                     std::string input = {}) {
    args.insert(args.begin(), program);
    return start(args, env, std::move(input));
}

inline platform::Child spawn_vorn(std::vector<std::string> args, const Env& env = {}, std::string input = {}) {
    return spawn_program(VORN_BINARY, std::move(args), env, std::move(input));
}

inline Ran run_vorn(std::vector<std::string> args, const Env& env = {}, std::string input = {},
                    std::chrono::milliseconds timeout = 20s) {
    return finish(spawn_vorn(std::move(args), env, std::move(input)), timeout, "vorn");
}

struct Home {
    check::ScratchDir scratch;
    // How long `run` waits for vorn to end.
    std::chrono::milliseconds timeout = 20s;

    std::filesystem::path vornery() const { return scratch.path() / "vornery"; }
    std::filesystem::path pulses() const { return scratch.path() / "pulses"; }

    // doctor reads the host's settings file: never the user's own. `env` is laid on these.
    platform::Child spawn(std::vector<std::string> args, std::string input = {}, const Env& env = {}) const {
        return spawn_as(VORN_BINARY, std::move(args), std::move(input), env);
    }

    Ran run(std::vector<std::string> args, std::string input = {}, const Env& env = {}) const {
        return run_as(VORN_BINARY, std::move(args), std::move(input), env);
    }

    // The same with another build of vorn (vorn-faults).
    platform::Child spawn_as(const std::string& program, std::vector<std::string> args, std::string input = {},
                             const Env& env = {}) const {
        Env home{{"KIV_HOME", scratch.path().string()}, {"CLAUDE_CONFIG_DIR", (scratch.path() / "config").string()}};
        return spawn_program(program, std::move(args), merged(std::move(home), env), std::move(input));
    }

    Ran run_as(const std::string& program, std::vector<std::string> args, std::string input = {},
               const Env& env = {}) const {
        return finish(spawn_as(program, std::move(args), std::move(input), env), timeout, "vorn");
    }

    // True once the perch's registry row and record name this pid.
    bool registered(const std::string& id, std::uint32_t pid) const {
        auto row = common::listener::lookup_registration(id, vornery());
        auto record = common::types::read_info(vornery() / id / "info.json");
        return row && *row && (*row)->pid == pid && record &&
               record->pid == common::types::PidValue::number(pid);
    }

    // Starts `vorn poll id …` and waits until its listener is registered.
    platform::Child poll(const std::string& id, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"poll", id};
        args.insert(args.end(), extra.begin(), extra.end());
        auto child = spawn(args);
        for (int i = 0; i < 500 && !registered(id, child.pid()); ++i) std::this_thread::sleep_for(10ms);
        if (!registered(id, child.pid())) {
            auto status = child.wait_for(10ms);
            check::fail("poll of " + id + " never registered (status " +
                            (status ? std::to_string(*status) : "running") + "): " + child.err(),
                        __FILE__, __LINE__);
        }
        return child;
    }

    // Sets up the perch `id`, in `session` when one is named.
    void setup(const std::string& id, const std::string& session = {}) const {
        auto ran = run({"setup", id}, "", session.empty() ? Env{} : Env{{"VORN_SESSION_ID", session}});
        CHECK_EQ(ran.status, 0, ran.err);
    }
};

inline bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// How `send` reports a wake that reached the waiting poll. Wine names no holder of a listening socket, so there
// the wake goes out unverified, and says so.
inline std::string woken() { return platform::system_name() == "wine" ? "(sent: listener not verified)" : "(woken)"; }

}  // namespace vorn_home
