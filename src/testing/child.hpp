// Test support: a child process with piped standard streams, for tests that run the real executables. Linked into
// the test and check builds (vorn_test_support), never into the shipped executables.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace platform {

// A child process with piped standard streams. Move-only; a child still running when destroyed is killed.
// The first spawn makes this process ignore SIGPIPE (children get the default back).
// The pipes are pumped only by spawn (input, as much as fits without waiting) and inside wait_for and
// wait_for_output (input and output together), so a child whose output nobody reads fills its pipe and blocks.
class Child {
public:
    struct Options {
        // Variables to set (value) or remove (empty) in the child's environment; the rest is inherited.
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        // The child's standard input, closed once all of it is written. Spawn writes what the pipe takes at once
        // (all of it when it fits, so the child sees the end without our help); the rest is written while
        // wait_for or wait_for_output pumps. Input the child does not read is dropped when it exits.
        std::string stdin_text;
    };

    // Returns once the program runs: on POSIX after the exec, so the child no longer holds copies of our
    // close-on-exec descriptors; on Windows once CreateProcess succeeded. Fails, leaking nothing and leaving no
    // child behind, when a pipe or the process cannot be made or the program cannot be executed; that error reads
    // "spawn PROGRAM: " and the system's reason (kind NotFound when no such file exists).
    static Result<Child> spawn(const std::vector<std::string>& argv, const Options& options);

    Child(Child&& other) noexcept = default;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Pumps the pipes until the child exits or the timeout passes; the exit status (128 + signal when killed by
    // a signal), or empty on time-out. After the exit, output still in the pipes is collected until they close
    // or stay quiet for 100 ms (a grandchild may hold them open).
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Pumps the pipes until stdout contains `needle` or the timeout passes.
    bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);
    void send_terminate();  // SIGTERM
    void send_kill();       // SIGKILL

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_.value); }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    Child() = default;
    enum class Pumped { Closed, Quiet, Moved };
    // One poll of the open pipes for up to timeout_ms, then input written and output read as far as they go
    // without waiting. Closed when no pipe is open any more, Quiet when nothing happened.
    Pumped pump(int timeout_ms);
    // Writes as much pending input as the pipe takes now; closes it when all is written or the child is gone.
    void feed();

    struct Pid {
        int value = -1;
        Pid() = default;
        explicit Pid(int v) : value(v) {}
        Pid(Pid&& other) noexcept : value(std::exchange(other.value, -1)) {}
    };
    Pid pid_;
    OwnedFd process_;  // the process handle where the system has one (Windows)
    OwnedFd in_fd_, out_fd_, err_fd_;
    std::string in_;             // input not yet written, from in_pos_ on
    std::size_t in_pos_ = 0;
    std::string out_, err_;
    std::optional<int> status_;
};

}  // namespace platform
