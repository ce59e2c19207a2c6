// The test-side child spawner: input and output larger than a pipe holds must flow both ways at once, and spawn
// must return even when the child never reads its input, and a program that cannot run is an error of spawn itself.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"
#include "testing/child.hpp"

namespace platform::child::tests {
namespace {

using namespace std::chrono_literals;

// A spawner that deadlocks would hang the whole run; under `timeout` the child's group is ended after a while, a
// blocked write fails, and the case fails with status 124 instead.
std::vector<std::string> bounded(const std::string& script) {
    return {"/usr/bin/timeout", "10", "/bin/sh", "-c", script};
}

}  // namespace

VORN_CASE(platform::child, input_and_output_larger_than_a_pipe_both_complete) {
    check::only_on({"linux"}, "its children are /bin/sh scripts with head, tr, wc and cat under /usr/bin/timeout");
    const std::string input(1 << 20, 'i');
    struct Row {
        const char* script;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        // Writes more than a pipe holds before it reads anything.
        {"head -c 200000 /dev/zero | tr '\\0' o; wc -c >&2", std::string(200000, 'o'), "1048576\n"},
        // Echoes as it reads, so its output pipe fills long before its input is consumed.
        {"cat", input, ""},
    };
    for (const auto& row : rows) {
        auto child = check::spawn(bounded(row.script), {{}, input});
        auto status = child.wait_for(30s);
        CHECK(status == std::optional<int>(0), row.script, ": status ", status ? std::to_string(*status) : "running",
              ", err: ", child.err());
        CHECK(child.out() == row.out, row.script, ": got ", child.out().size(), " bytes of output");
        CHECK_EQ(child.err(), row.err, row.script);
    }
}

VORN_CASE(platform::child, spawn_returns_while_the_child_ignores_its_input) {
    auto started = std::chrono::steady_clock::now();
    auto child = check::spawn({VORN_SLEEPER_BINARY, "10"}, {{}, std::string(1 << 20, 'i')});
    auto took = std::chrono::steady_clock::now() - started;
    child.send_kill();
    auto status = child.wait_for(5s);
    CHECK(took < 3s, "spawn took ", std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), " ms");
    CHECK(status == std::optional<int>(128 + 9));
}

VORN_CASE(platform::child, a_program_that_cannot_run_is_a_spawn_error) {
    check::ScratchDir scratch;
    const auto text = scratch.path() / "not-a-program.txt";
    CHECK(write_file(text, "plain text\n").has_value());
    struct Row {
        std::filesystem::path program;
        ErrorKind kind;
        const char* linux_reason;
    };
    const Row rows[] = {
        {scratch.path() / "no-such-program", ErrorKind::NotFound, "No such file or directory"},
        {text, ErrorKind::Other, "Permission denied"},  // not marked executable
    };
    for (const auto& row : rows) {
        auto child = [&] {
            check::EnvLock lock;
            return Child::spawn({row.program.string()}, {});
        }();
        CHECK(!child.has_value(), row.program.string(), " started, pid ", child ? child->pid() : 0);
        const auto& error = child.error();
        const std::string prefix = "spawn " + row.program.string() + ": ";
        CHECK(error.message.starts_with(prefix) && error.message.size() > prefix.size(), error.message);
        CHECK(error.kind == row.kind, error.message);
        if (system_name() == "linux") CHECK_EQ(error.message, prefix + row.linux_reason);
    }
}

}  // namespace platform::child::tests
