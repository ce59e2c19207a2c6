// A private KIV_HOME for tests that run the built vorn binary, and the helpers they share. The test process's
// own environment is never changed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/listener.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"

namespace vorn_home {

using namespace std::chrono_literals;

struct Ran {
    int status;
    std::string out, err;
};

struct Home {
    check::ScratchDir scratch;

    std::filesystem::path vornery() const { return scratch.path() / "vornery"; }
    std::filesystem::path pulses() const { return scratch.path() / "pulses"; }

    platform::Child spawn(std::vector<std::string> args, std::string input = {},
                          std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
        args.insert(args.begin(), VORN_BINARY);
        platform::Child::Options options;
        // doctor reads the host's settings file: never the user's own.
        options.env = {{"KIV_HOME", scratch.path().string()}, {"VORN_SESSION_ID", std::nullopt},
                       {"KIV_TRACE", std::nullopt}, {"VORN_HANDOFF_CHILD", std::nullopt},
                       {"CLAUDE_CONFIG_DIR", (scratch.path() / "config").string()}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.stdin_text = std::move(input);
        return check::spawn(args, options);
    }

    Ran run(std::vector<std::string> args, std::string input = {}) const {
        auto child = spawn(std::move(args), std::move(input));
        auto status = child.wait_for(20s);
        CHECK(status.has_value(), "vorn did not finish");
        return {*status, child.out(), child.err()};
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

    void setup(const std::string& id) const {
        auto ran = run({"setup", id});
        CHECK_EQ(ran.status, 0, ran.err);
    }
};

inline bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// How `send` reports a wake that reached the waiting poll. Wine names no holder of a listening socket, so there
// the wake goes out unverified, and says so.
inline std::string woken() { return platform::system_name() == "wine" ? "(sent: listener not verified)" : "(woken)"; }

}  // namespace vorn_home
