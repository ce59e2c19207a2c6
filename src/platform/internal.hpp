// Internal to the platform layer (and the test support built on it): what portable.cpp shares with the files of
// each system, and what it needs from them. Nothing outside src/platform and src/testing includes this.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/platform.hpp"

namespace platform {

// ---- portable.cpp ----

// The error of a wait that a stop request ended.
Error stopped_error();
// Whole milliseconds until the deadline, rounded up: 0 once it has passed, at most INT_MAX.
int remaining_ms(std::chrono::steady_clock::time_point deadline);
// False for a path whose last component names no file: empty, "." or "..".
bool names_a_file(const std::filesystem::path& path);

// ---- console_posix.cpp / console_win32.cpp ----

enum class StdStream { Out, Err };

// The console sink's write: the text goes out as it is, and a failure is dropped. The caller holds the console lock.
void write_std(StdStream stream, std::string_view text);
// The checked write behind write_stdout and write_stderr, as they promise. The caller holds the console lock.
Result<void> write_std_checked(StdStream stream, std::string_view text,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace platform
