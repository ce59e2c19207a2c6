// vorn-mcp as an agent host runs it: one server process per benchmark, started once with a pipe for each
// direction and the handshake done, then timed calls, one JSON-RPC line out and one back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks.hpp"
#include "common/context.hpp"
#include "common/json.hpp"
#include "ops/send.hpp"
#include "world.hpp"

extern char** environ;

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = common::json::Json;

[[noreturn]] void pipe_failure(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

double elapsed_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A running vorn-mcp in `home`: its standard input and output are this process's pipes, its diagnostics go to a
// file. Ending its input ends it, and it releases its claims before it exits.
class Server {
public:
    Server(const std::filesystem::path& home, const std::filesystem::path& log) {
        auto binary = world().vorn.parent_path() / "vorn-mcp";
        // The host's session, if the bench runs in one, must not bind the perches claimed here.
        std::vector<std::string> env_store =
            environment_with(vorn_env(home, {{"CLAUDE_CODE_SESSION_ID", std::nullopt}}));
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = binary.string();
        char* argv[] = {arg0.data(), nullptr};

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) pipe_failure("pipe2");
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) pipe_failure("open " + log.string());
        // A server that ended must not take the bench down with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            errno = rc;
            pid_ = -1;
            pipe_failure("posix_spawn " + arg0);
        }
        auto init = call(Json{{"jsonrpc", "2.0"}, {"id", "init"}, {"method", "initialize"},
                              {"params", Json{{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                              {"clientInfo", Json{{"name", "vorn-bench"}, {"version", "1"}}}}}});
        if (!init.contains("result")) throw std::runtime_error("vorn-mcp refused initialize: " + init.dump());
        write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    pid_t pid() const { return pid_; }

    void write_line(std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) pipe_failure("writing to vorn-mcp");
            done += static_cast<std::size_t>(n);
        }
    }

    // The next line the server writes, without its '\n'.
    std::string read_line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                throw std::runtime_error("vorn-mcp wrote no line within " + std::to_string(timeout.count()) + " ms");
            }
            pollfd p{out_, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) pipe_failure("poll");
            if (ready <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) pipe_failure("reading from vorn-mcp");
            if (n == 0) throw std::runtime_error("vorn-mcp ended its output");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Json call(const Json& request) {
        write_line(request.dump());
        return Json::parse(read_line());
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_;
};

std::string tool_call(std::int64_t id, const char* tool, Json arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", Json{{"name", tool}, {"arguments", std::move(arguments)}}}}
        .dump();
}

// The tool's structured result; throws when the call failed or was refused.
Json structured(const Json& response) {
    if (!response.contains("result") || response["result"].value("isError", false)) {
        throw std::runtime_error("vorn-mcp: " + response.dump());
    }
    return response["result"]["structuredContent"];
}

// True once a thread of `pid` other than its main one (which reads the input) sleeps on a futex: the server's
// only such thread is a `wait` call blocked on its condition (the claim's watcher sleeps in poll(2)). Empty when
// /proc/<pid>/task/<tid>/syscall cannot be read.
std::optional<bool> wait_blocked(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        if (task.path().filename() == std::to_string(pid)) continue;
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        if (!(in >> number)) {
            in.clear();
            std::string word;
            if (!(in >> word)) return std::nullopt;  // unreadable; "running" reads as a word
            continue;
        }
        if (number == SYS_futex) return true;
    }
    if (ec) return std::nullopt;
    return false;
}

// Waits until the server's `wait` call sleeps; where /proc cannot tell, gives it 20 ms.
void until_wait_blocked(const Server& server) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        auto blocked = wait_blocked(server.pid());
        if (!blocked) {
            std::this_thread::sleep_for(20ms);
            return;
        }
        if (*blocked) return;
        if (Clock::now() > deadline) throw std::runtime_error("the wait call never blocked");
        std::this_thread::sleep_for(100us);
    }
}

std::int64_t next_id() {
    static std::int64_t id = 0;
    return ++id;
}

// `tools/call send` to a perch made by `vorn setup` that nobody listens to: from writing the request line to
// reading the response line. The server stores the message in the target's spool, to which it holds no
// connection, then finds no listener to wake.
void send_round_trip(benchmark::State& state) {
    static const auto home = [] {
        auto dir = scratch_dir("mcp-send");
        vorn_ok(dir, {"setup", "mcp-target"});
        return dir;
    }();
    static Server server(home, home / "vorn-mcp.log");
    for (auto _ : state) {
        try {
            const auto request = tool_call(next_id(), "send", Json{{"to", "mcp-target"}, {"body", kMessageBody}});
            auto start = Clock::now();
            server.write_line(request);
            auto line = server.read_line();
            state.SetIterationTime(elapsed_since(start));
            auto result = structured(Json::parse(line));
            if (result.value("doorbell", "") != "no_listener") {
                state.SkipWithError(("unexpected doorbell: " + result.dump()).c_str());
                break;
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// A `wait` ended by a send. The server has claimed its perch and has a `wait` call blocked; the clock runs from
// `ops::send` in this process (the append to the claimed perch's spool, then the wake) until the wait's response
// line is read. Between rounds an inbox call (untimed) takes the message, so that the next wait blocks again.
void wait_woken_by_send(benchmark::State& state) {
    static const auto home = scratch_dir("mcp-wait");
    static Server server(home, home / "vorn-mcp.log");
    static const bool claimed = [] {
        auto claim = structured(server.call(Json::parse(tool_call(next_id(), "claim", Json{{"perch", "mcp-waiter"}}))));
        return claim.value("perch", "") == "mcp-waiter";
    }();
    if (!claimed) {
        state.SkipWithError("the claim did not name the perch");
        return;
    }
    const auto context = common::context::for_home(home);
    const vorn::ops::Outgoing message{"mcp-waiter", "bench", kMessageBody, false};
    double sending = 0;  // seconds in ops::send; the rest of each round is the server's
    for (auto _ : state) {
        try {
            const auto wait_id = next_id();
            server.write_line(tool_call(wait_id, "wait", Json{{"timeout_seconds", 60}}));
            until_wait_blocked(server);
            auto start = Clock::now();
            auto sent = vorn::ops::send(context, message);
            sending += elapsed_since(start);
            auto line = server.read_line();
            state.SetIterationTime(elapsed_since(start));
            if (!sent || sent->doorbell != vorn::ops::Doorbell::Woken) {
                state.SkipWithError(sent ? "the send woke nobody" : sent.error().message.c_str());
                break;
            }
            auto response = Json::parse(line);
            if (response.value("id", Json()) != wait_id) {
                state.SkipWithError(("a line that is not the wait's response: " + line).c_str());
                break;
            }
            auto woke = structured(response);
            if (woke.value("timed_out", true) || woke.value("waiting", 0) != 1) {
                state.SkipWithError(("the wait did not see the message: " + woke.dump()).c_str());
                break;
            }
            auto inbox = structured(server.call(Json::parse(tool_call(next_id(), "inbox", Json::object()))));
            if (inbox["messages"].size() != 1) {
                state.SkipWithError(("inbox did not carry the message: " + inbox.dump()).c_str());
                break;
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.counters["send_us"] = benchmark::Counter(sending * 1e6, benchmark::Counter::kAvgIterations);
}

}  // namespace

void register_mcp() {
    add_manual("mcp/send_round_trip", send_round_trip);
    add_manual("mcp/wait_woken_by_send", wait_woken_by_send);
}

}  // namespace bench
