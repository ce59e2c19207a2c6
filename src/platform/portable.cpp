// The part of the platform seam that is the same on every system: errors and stops, the console sink with its
// per-thread capture, checked text, the replacing write's plain form and the clock in nanoseconds. What they need
// from the system comes from the *_posix.cpp and *_win32.cpp files through internal.hpp.
#include "platform/internal.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

__extension__ using u128 = unsigned __int128;

std::mutex console_mutex;
thread_local std::string* capture = nullptr;

void emit(StdStream stream, std::string_view text) {
    if (capture != nullptr) {
        capture->append(text);
        return;
    }
    std::lock_guard lock(console_mutex);
    write_std(stream, text);
}

// Into the capture buffer when one is installed, else the system's checked write under the console lock.
Result<void> write_stream(StdStream stream, std::string_view text,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    if (capture != nullptr) {
        capture->append(text);
        return {};
    }
    std::lock_guard lock(console_mutex);
    return write_std_checked(stream, text, deadline);
}

}  // namespace

// ---- errors and stops ----

Error errno_error(std::string_view context, int err) {
    Error e{std::string(context) + ": " + std::strerror(err), ErrorKind::Other, std::strerror(err)};
    if (err == ENOENT) e.kind = ErrorKind::NotFound;
    if (err == ETIMEDOUT) e.kind = ErrorKind::TimedOut;
    return e;
}

void stop(std::string message) { throw Stop(std::move(message)); }

Error stopped_error() { return Error{"stopped by signal", ErrorKind::Stopped}; }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// ---- console ----

void err_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit(StdStream::Err, text);
}

void out_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit(StdStream::Out, text);
}

void out_text(std::string_view text) { emit(StdStream::Out, text); }
void err_text(std::string_view text) { emit(StdStream::Err, text); }

Result<void> write_stdout(std::string_view text) { return write_stream(StdStream::Out, text); }
Result<void> write_stderr(std::string_view text) { return write_stream(StdStream::Err, text); }
Result<void> write_stdout(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    return write_stream(StdStream::Out, text, deadline);
}

std::string* set_thread_capture(std::string* buffer) {
    std::string* previous = capture;
    capture = buffer;
    return previous;
}

// ---- files ----

Result<std::string> read_text(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (!data) return data;
    if (!is_valid_utf8(*data)) {
        return std::unexpected(Error{"stream did not contain valid UTF-8", ErrorKind::InvalidData});
    }
    return data;
}

bool names_a_file(const std::filesystem::path& path) {
    auto name = path.filename();
    return !(name.empty() || name == "." || name == "..");
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, AtomicWrite{});
}

// ---- time ----

std::optional<std::string> epoch_nanos_decimal() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    auto nanos = static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos != 0);
    return digits;
}

}  // namespace platform
