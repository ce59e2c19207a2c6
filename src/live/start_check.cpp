/*
 * Runs the log relocation on real files in two fixed-name directories, once with a two-line log
 * and once with a source path that does not exist, and removes the directories afterwards.
 */
#include "live/start.hpp"

#include <system_error>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace live::start::tests {

VORN_CASE(live::start, test_relocate_log_file) {
    auto src = check::fixed_name_dir("src");
    auto dst = check::fixed_name_dir("dst");
    auto source = src / "agent.log";
    CHECK(platform::write_file(source, "test log content\nline two\n").has_value());
    relocate_log_file(source, dst, "agent.log");
    CHECK(std::filesystem::exists(dst / "agent.log"), "destination file should exist");
    auto copied = platform::read_file(dst / "agent.log");
    CHECK(copied.has_value() && *copied == "test log content\nline two\n");
    CHECK(std::filesystem::exists(source), "source file should still exist");
    // The source is emptied in place and not deleted, so its existence and its size of 0 are
    // checked separately.
    CHECK_EQ(std::filesystem::file_size(source), 0u);
    std::error_code ec;
    std::filesystem::remove_all(src, ec);
    std::filesystem::remove_all(dst, ec);
}

VORN_CASE(live::start, test_relocate_log_file_missing_source) {
    auto dst = check::fixed_name_dir("dst_missing");
    relocate_log_file("/tmp/vorn_test_no_such_file_ever.log", dst, "missing.log");
    // Without a readable size relocate_log_file returns before it creates the directory or copies,
    // so there is no file to find.
    CHECK(!std::filesystem::exists(dst / "missing.log"), "destination should not be created for missing source");
    std::error_code ec;
    std::filesystem::remove_all(dst, ec);
}

}  // namespace live::start::tests
