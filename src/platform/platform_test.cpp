// The platform seam against the real system: processes terminated by pid, files replaced under a reader.
#include <atomic>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace platform::tests {

VORN_CASE(platform, terminate_process_ends_a_real_child_by_pid) {
    auto child = check::spawn({VORN_SLEEPER_BINARY, "30"});
    CHECK(process_exists(child.pid()), "the sleeper runs");
    CHECK(terminate_process(child.pid()), "pid ", child.pid());
    // SIGTERM on Linux; TerminateProcess with exit code 1 on Windows.
    const int terminated = system_name() == "linux" ? 128 + 15 : 1;
    CHECK(child.wait_for(std::chrono::seconds(5)) == std::optional<int>(terminated));
    CHECK(!process_exists(child.pid()), "pid ", child.pid(), " is gone");
}

VORN_CASE(platform, file_replaced_while_another_handle_reads_it) {
    // Readers of the pulse and state files must never block a writer's rename, and must see one whole
    // version or the other.
    check::ScratchDir scratch;
    const auto target = scratch.path() / "pulses.json";
    const std::string versions[] = {std::string(100000, 'a'), std::string(70000, 'b')};
    CHECK(write_file(target, versions[0]).has_value());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0}, failed_reads{0};
    std::thread reader([&] {
        while (!done) {
            auto data = read_file(target);
            if (!data) {
                ++failed_reads;
                continue;
            }
            if (*data != versions[0] && *data != versions[1]) ++torn;
            ++reads;
        }
    });
    int failed_renames = 0;
    std::string first_failure;
    for (int i = 0; i < 200; ++i) {
        const auto temp = scratch.path() / ("pulses.json.tmp" + std::to_string(i));
        auto wrote = write_file(temp, versions[(i + 1) % 2]);
        auto renamed = wrote ? rename_replace(temp, target) : Result<void>(std::unexpected(wrote.error()));
        if (!renamed && failed_renames++ == 0) first_failure = renamed.error().message;
    }
    done = true;
    reader.join();
    CHECK_EQ(failed_renames, 0, first_failure);
    CHECK_EQ(torn.load(), 0);
    CHECK_EQ(failed_reads.load(), 0);
    CHECK(reads.load() > 0);
}

}  // namespace platform::tests
