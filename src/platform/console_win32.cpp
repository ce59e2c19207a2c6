// The standard streams on Windows: UTF-16 to a console (colour escapes on), UTF-8 bytes to pipes and files, writes
// that a stop request or a deadline cancels, and standard input read whole or within bounds.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// Console handles get UTF-16 through WriteConsoleW (independent of the console's code page) and the colour
// escapes of our status lines interpreted; pipes and files get the UTF-8 bytes unchanged.
void write_handle(DWORD which, std::string_view text) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
            ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
        }
        std::wstring wide = to_wide(text);
        std::wstring_view rest(wide);
        while (!rest.empty()) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
            if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
            rest.remove_prefix(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

// Cancels the pipe write of one thread once the deadline passes. A pipe cannot tell how much room it has left, so
// the write is begun and cancelled if it still blocks then; the cancel is repeated until the writer has left,
// since one that lands between two writes hits nothing.
class WriteDeadline {
public:
    WriteDeadline(HANDLE writer, std::chrono::steady_clock::time_point deadline)
        : thread_([this, writer, deadline] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_until(lock, deadline, [this] { return left_; })) return;
              expired_ = true;
              while (!left_) {
                  ::CancelSynchronousIo(writer);
                  changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return left_; });
              }
          }) {}
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;
    ~WriteDeadline() {
        {
            std::lock_guard lock(mutex_);
            left_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool left_ = false;
    bool expired_ = false;
    std::thread thread_;  // last: it starts once the members it uses exist
};

Error write_timed_out(const std::string& what) {
    return Error{what + ": the reader did not take it in time", ErrorKind::TimedOut};
}

// Without a deadline the write waits for the reader as long as it takes; with one it gives up then (TimedOut).
Result<void> write_stream(DWORD which, const std::string& name, std::string_view text,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::string what = "write " + name;
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::unexpected(win_error(what, ERROR_INVALID_HANDLE));
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
        if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
            ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
        }
        std::wstring wide = to_wide(text);
        std::wstring_view rest(wide);
        // A console takes what it is given without a reader's help, so the deadline is looked at between
        // chunks only.
        while (!rest.empty()) {
            if (stop_flag) return std::unexpected(stopped_error());
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                return std::unexpected(write_timed_out(what));
            }
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
            if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr)) {
                return std::unexpected(last_error(what));
            }
            rest.remove_prefix(written);
        }
        return {};
    }
    // A pipe write blocks while the reader does not read and cannot be polled: the stop handler cancels it.
    // This thread's handle for that is made once and closed when the thread ends (a server writes from many
    // short-lived threads); no write of the thread is running then, so the handler no longer names it.
    struct ThreadHandle {
        HANDLE handle = nullptr;
        ThreadHandle() {
            ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &handle, 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
        }
        ThreadHandle(const ThreadHandle&) = delete;
        ThreadHandle& operator=(const ThreadHandle&) = delete;
        ~ThreadHandle() {
            if (handle != nullptr) ::CloseHandle(handle);
        }
    };
    thread_local ThreadHandle thread_handle;
    HANDLE self = thread_handle.handle;
    stdout_writer = self;
    std::optional<WriteDeadline> watch;
    if (deadline) {
        try {
            watch.emplace(self, *deadline);
        } catch (const std::system_error&) {
            // Without the watcher the write could block past the deadline: better not to begin it.
            stdout_writer = nullptr;
            return std::unexpected(Error{what + ": cannot start the deadline watcher"});
        }
    }
    Result<void> result;
    while (!text.empty()) {
        if (stop_flag) {
            result = std::unexpected(stopped_error());
            break;
        }
        if (watch && watch->expired()) {
            result = std::unexpected(write_timed_out(what));
            break;
        }
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 16));
        if (!::WriteFile(h, text.data(), chunk, &written, nullptr)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_OPERATION_ABORTED && stop_flag) {
                result = std::unexpected(stopped_error());
            } else if (code == ERROR_OPERATION_ABORTED && watch && watch->expired()) {
                result = std::unexpected(write_timed_out(what));
            } else {
                // ERROR_NO_DATA or ERROR_BROKEN_PIPE: the reader closed its end.
                result = std::unexpected(win_error(what, code));
            }
            break;
        }
        text.remove_prefix(written);
    }
    watch.reset();  // no cancel may outlive this write
    stdout_writer = nullptr;
    return result;
}
}  // namespace

void write_std(StdStream stream, std::string_view text) {
    write_handle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, text);
}

Result<void> write_std_checked(StdStream stream, std::string_view text,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (stream == StdStream::Out) return write_stream(STD_OUTPUT_HANDLE, "standard output", text, deadline);
    return write_stream(STD_ERROR_HANDLE, "standard error", text, deadline);
}

// Nothing to reserve here: files are opened as handles, which never take the place of a standard handle, and a
// missing standard handle makes GetStdHandle give nothing, so a write to it fails as it should.
void reserve_standard_streams() {}

Result<std::string> read_stdin() {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::string();
    auto data = read_handle(h, "standard input");
    if (!data) return data;
    if (!is_valid_utf8(*data)) {
        return std::unexpected(Error{"stream did not contain valid UTF-8", ErrorKind::InvalidData});
    }
    return data;
}

Result<std::size_t> read_stdin_some(char* buffer, std::size_t size) {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::size_t{0};
    // On a pipe a read of nothing is a write of nothing, not the end: that is a broken pipe.
    const bool pipe = ::GetFileType(h) == FILE_TYPE_PIPE;
    for (;;) {
        if (stop_flag) return std::unexpected(stopped_error());
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::ReadFile(h, buffer, want, &got, nullptr)) {
            DWORD code = ::GetLastError();
            // The writer closed its end of the pipe: the end of input.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
            return std::unexpected(win_error("read standard input", code));
        }
        if (got > 0 || !pipe) return static_cast<std::size_t>(got);
    }
}

namespace {
bool is_console(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}
}  // namespace

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }
bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }
bool stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

namespace {
// Shared between the caller and the thread that reads standard input; whoever leaves last frees it.
struct StdinRead {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    bool done = false;
    bool over = false;
    std::optional<Error> error;
    std::size_t max_bytes = 0;
};

DWORD WINAPI stdin_reader(void* arg) {
    std::shared_ptr<StdinRead> state(*static_cast<std::shared_ptr<StdinRead>*>(arg));
    delete static_cast<std::shared_ptr<StdinRead>*>(arg);
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        BOOL ok = (h != nullptr && h != INVALID_HANDLE_VALUE) ? ::ReadFile(h, buf, sizeof buf, &n, nullptr) : TRUE;
        std::lock_guard lock(state->mutex);
        if (!ok) {
            DWORD code = ::GetLastError();
            if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) {
                state->error = win_error("read standard input", code);
            }
            state->done = true;
        } else if (n == 0) {
            state->done = true;
        } else if (state->data.size() + n > state->max_bytes) {
            state->over = true;
            state->done = true;
        } else {
            state->data.append(buf, n);
        }
        if (state->done) {
            state->changed.notify_all();
            return 0;
        }
    }
}
}  // namespace

Result<std::string> read_stdin_bounded(std::size_t max_bytes, std::chrono::milliseconds limit) {
    // Anonymous pipes cannot be waited on with a time limit, so a thread reads and we wait for it.
    auto state = std::make_shared<StdinRead>();
    state->max_bytes = max_bytes;
    HANDLE thread = ::CreateThread(nullptr, 0, stdin_reader, new std::shared_ptr<StdinRead>(state), 0, nullptr);
    if (thread == nullptr) return std::unexpected(last_error("start the standard input reader"));
    OwnedFd owned_thread = own(thread);
    std::unique_lock lock(state->mutex);
    bool finished = state->changed.wait_for(lock, limit, [&] { return state->done; });
    if (!finished) {
        lock.unlock();
        // The reader is blocked in ReadFile; cancel it so that it ends (it owns its share of the state).
        ::CancelSynchronousIo(thread);
        return std::unexpected(Error{"standard input: no end of input in time", ErrorKind::TimedOut});
    }
    if (state->error) return std::unexpected(*state->error);
    if (state->over) {
        return std::unexpected(Error{"standard input: more than " + std::to_string(max_bytes) + " bytes",
                                     ErrorKind::InvalidData});
    }
    return std::move(state->data);
}

}  // namespace platform
