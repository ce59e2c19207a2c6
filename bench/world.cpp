/*
 * Gives the benchmarks their shared state and starts vorn children in homes of their own. The
 * paths in world() must be filled in first, since the other functions build on them. vorn_ok and
 * start_waiting_poll both take their environment from vorn_env; the first waits for the child to
 * end, the second hands it back still running.
 */
#include "world.hpp"

#include <stdexcept>
#include <thread>

#include "common/registry.hpp"

namespace bench {

World& world() {
    static World instance;
    return instance;
}

// Asking twice for a name gives the same directory with whatever it holds, so each benchmark uses
// a name of its own.
std::filesystem::path scratch_dir(std::string_view name) {
    auto dir = world().scratch / name;
    std::filesystem::create_directories(dir);
    return dir;
}

Env vorn_env(const std::filesystem::path& home, Env extra) {
    Env env{{"KIV_HOME", home.string()},
            {"HOME", (home / "user").string()},
            {"CLAUDE_CONFIG_DIR", (home / "config").string()},
            {"VORN_SESSION_ID", std::nullopt},
            {"VORN_HANDOFF_CHILD", std::nullopt},
            {"VORN_ECHO_COMMUNE", std::nullopt},
            {"KIV_TRACE", std::nullopt},
            {"CLAUDE_ENV_FILE", std::nullopt},
            {"CLAUDE_CODE_ENTRYPOINT", std::nullopt}};
    // An extra entry replaces the default of the same name, even one without a value such as
    // VORN_SESSION_ID, so no name appears twice.
    for (auto& [name, value] : extra) {
        bool replaced = false;
        for (auto& kv : env) {
            if (kv.first == name) {
                kv.second = value;
                replaced = true;
            }
        }
        if (!replaced) env.emplace_back(name, value);
    }
    return env;
}

// The arguments must not be empty: the error message names the first one.
void vorn_ok(const std::filesystem::path& home, std::vector<std::string> args, Env extra) {
    args.insert(args.begin(), world().vorn.string());
    auto proc = Proc::spawn(args, vorn_env(home, std::move(extra)));
    if (int status = proc.wait(); status != 0) {
        throw std::runtime_error("vorn " + args[1] + " exited " + std::to_string(status) + ": " + proc.err());
    }
}

Proc start_waiting_poll(const std::filesystem::path& home, const std::string& id, std::vector<std::string> extra) {
    using namespace std::chrono_literals;
    std::vector<std::string> args{world().vorn.string(), "poll", id};
    args.insert(args.end(), extra.begin(), extra.end());
    auto poll = Proc::spawn(args, vorn_env(home));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto registered = [&] {
        auto row = common::listener::lookup_registration(id, home / "vornery");
        // The pid tells this poll's row from one an earlier poll of the same perch left behind. A
        // failed lookup counts as not yet registered.
        return row && *row && (*row)->pid == poll.pid();
    };
    while (!registered()) {
        if (!poll.running() || std::chrono::steady_clock::now() > deadline) {
            // Ended and reaped before the throw, so that no child is left running.
            poll.terminate();
            poll.wait();
            throw std::runtime_error("vorn poll " + id + " never registered: " + poll.err());
        }
        std::this_thread::sleep_for(1ms);
    }
    // Registered at bind; the first round (alarms, a look at the spool) comes before the wait.
    for (;;) {
        auto sleeping = sleeps_in_poll(poll.pid());
        if (!sleeping) {
            std::this_thread::sleep_for(50ms);
            break;
        }
        if (*sleeping) break;
        if (!poll.running()) throw std::runtime_error("vorn poll " + id + " ended before it waited");
        // The deadline is the one set at the start, so both waits share the 10 s.
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("vorn poll " + id + " never waited");
        std::this_thread::sleep_for(200us);
    }
    return poll;
}

}  // namespace bench
