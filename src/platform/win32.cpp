// Win32 implementation of the platform seam (Windows x86-64, console). Text crosses this seam as UTF-8 and is
// converted to UTF-16 for every wide-character call; every GetLastError / WSAGetLastError becomes a
// platform::Error here. Handles and sockets live in OwnedFd as 32-bit values: Windows keeps only the low 32 bits
// of a kernel handle significant, so the value survives the round trip.
#include "platform/platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The flags of FileRenameInfoEx (Windows 10 1607 and later), where the headers do not define them.
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif
// FileRenameInfoEx, which the headers declare only for a Windows 10 target.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

namespace platform {
namespace {

__extension__ using u128 = unsigned __int128;

// ---- text conversion at the seam ----

std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Strict: UTF-16 with unpaired surrogates has no UTF-8 form and gives nothing.
std::optional<std::string> to_utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                  nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// Lossy: unpaired surrogates become U+FFFD.
std::string to_utf8_lossy(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string display(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// ---- errors ----

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) text = to_utf8_lossy(std::wstring_view(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

// "<context>: <system text>", for GetLastError and WSAGetLastError codes alike.
Error win_error(std::string_view context, DWORD code) {
    std::string why = system_message(code);
    Error e{std::string(context) + ": " + why, ErrorKind::Other, why};
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.kind = ErrorKind::NotFound;
    if (code == WSAETIMEDOUT || code == ERROR_TIMEOUT) e.kind = ErrorKind::TimedOut;
    return e;
}

Error stopped_error() { return Error{"stopped by signal", ErrorKind::Stopped}; }

Error last_error(std::string_view context) { return win_error(context, ::GetLastError()); }
Error last_wsa_error(std::string_view context) { return win_error(context, static_cast<DWORD>(::WSAGetLastError())); }

// ---- handles in OwnedFd ----

int to_fd(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE to_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
int socket_to_fd(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }
SOCKET to_socket(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }

OwnedFd own(HANDLE h) { return OwnedFd(h == INVALID_HANDLE_VALUE || h == nullptr ? -1 : to_fd(h)); }

std::atomic<bool> winsock_started{false};

void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) == 0) winsock_started = true;
    });
}

// ---- console ----

std::mutex console_mutex;
thread_local std::string* capture = nullptr;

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

void emit(DWORD which, std::string_view text) {
    if (capture != nullptr) {
        capture->append(text);
        return;
    }
    std::lock_guard lock(console_mutex);
    write_handle(which, text);
}

// ---- files ----

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Seconds and 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDeltaTicks = 116444736000000000LL;

FileTime from_filetime(const FILETIME& ft) {
    std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                   ft.dwLowDateTime);
    auto since = std::chrono::nanoseconds((ticks - kEpochDeltaTicks) * 100);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(since));
}

bool is_zero(const FILETIME& ft) { return ft.dwHighDateTime == 0 && ft.dwLowDateTime == 0; }

// Metadata of the file a path names, links followed (opening the path resolves them; directories need the
// backup-semantics flag to be opened at all).
std::optional<BY_HANDLE_FILE_INFORMATION> file_info(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    OwnedFd owned = own(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    return info;
}

Result<std::string> read_handle(HANDLE h, const std::string& what) {
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer closed its end
            return std::unexpected(win_error("read " + what, code));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// ---- stop requests ----

// The console control handler sets the flag and sends a byte into a loopback socket pair whose read end nobody
// reads, so every wait that polls that end returns at once, also one that only begins after the request came:
// checking the flag and then blocking would lose a request that lands in between.
std::atomic<bool> stop_flag{false};
std::atomic<SOCKET> stop_read_socket{INVALID_SOCKET};
std::atomic<SOCKET> stop_write_socket{INVALID_SOCKET};
// The thread that is writing to standard output (a handle of its own that stays open), or null. A pipe write
// cannot be polled, so a stop request cancels the write instead.
std::atomic<HANDLE> stdout_writer{nullptr};

// WSAPoll on one socket (INVALID_SOCKET: none) and the stop socket: 1 when the socket has an event, 0 on
// time-out, -1 on failure (WSAGetLastError), -2 when a stop was requested.
int poll_or_stop(SOCKET s, short events, int timeout_ms, short* revents) {
    if (stop_flag) return -2;
    SOCKET stop_socket = stop_read_socket.load();
    WSAPOLLFD p[2] = {};
    ULONG n = 0;
    if (s != INVALID_SOCKET) p[n++] = WSAPOLLFD{s, events, 0};
    if (stop_socket != INVALID_SOCKET) p[n++] = WSAPOLLFD{stop_socket, POLLRDNORM, 0};
    if (n == 0) {
        // Nothing to poll (no stop socket): sleep in slices and look at the flag between them.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!stop_flag) {
            int left = remaining_ms(deadline);
            if (timeout_ms >= 0 && left == 0) return 0;
            ::Sleep(static_cast<DWORD>(timeout_ms < 0 ? 50 : std::min(left, 50)));
        }
        return -2;
    }
    int rc = ::WSAPoll(p, n, timeout_ms);
    if (stop_flag || (stop_socket != INVALID_SOCKET && p[n - 1].revents != 0)) return -2;
    if (rc == SOCKET_ERROR) return -1;
    if (s == INVALID_SOCKET) return 0;
    if (revents != nullptr) *revents = p[0].revents;
    return p[0].revents != 0 ? 1 : 0;
}

// Waits for the events on a socket until the deadline; false when the deadline passed first, Stopped on a
// stop request.
Result<bool> wait_socket(SOCKET s, short events, std::chrono::steady_clock::time_point deadline) {
    int rc = poll_or_stop(s, events, remaining_ms(deadline), nullptr);
    if (rc == -2) return std::unexpected(stopped_error());
    if (rc == -1) return std::unexpected(last_wsa_error("WSAPoll"));
    return rc > 0;
}

// Sets the flag and wakes every wait. `cancel_writes`: also cancel a blocked write to standard output, which
// only a handler that runs on a thread of its own can do.
void request_stop(bool cancel_writes) {
    stop_flag = true;
    if (SOCKET w = stop_write_socket.load(); w != INVALID_SOCKET) {
        char byte = 1;
        ::send(w, &byte, 1, 0);  // a full buffer is as good: the read end stays readable
    }
    if (!cancel_writes) return;
    // A write to standard output that blocks on a reader who stopped reading: cancel it, and again for a
    // while, since a write that begins just after one cancel would miss it (the writer looks at the flag first).
    for (int i = 0; i < 100; ++i) {
        HANDLE writer = stdout_writer.load();
        if (writer == nullptr) break;
        ::CancelSynchronousIo(writer);
        ::Sleep(10);
    }
}

// SIGTERM and SIGINT of the C runtime (raise(), and Ctrl+C through the runtime's own console handler). The
// runtime resets the handler before calling it; it is put back.
extern "C" void on_runtime_signal(int signal) {
    request_stop(false);
    std::signal(signal, on_runtime_signal);
}

// Another process asks us to stop by setting this event, which exists while stop requests are installed. Unlike a
// console break it reaches a process that shares no console with the asker (`vorn stop` from another window).
std::wstring stop_event_name(std::uint32_t pid) { return L"Local\\vorn-stop-" + std::to_wstring(pid); }

DWORD WINAPI stop_event_watcher(void* event) {
    if (::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) request_stop(true);
    return 0;
}

// Sets the stop event of the process; false when it has none (it never installed stop requests).
bool set_stop_event(std::uint32_t pid) {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str());
    if (event == nullptr) return false;
    BOOL ok = ::SetEvent(event);
    ::CloseHandle(event);
    return ok != 0;
}

BOOL WINAPI on_console_control(DWORD type) {
    // The system runs this handler on a thread of its own.
    request_stop(true);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Closing the console (or logging off) ends the process once this handler returns; give the waiting loop
    // a moment to release its registry row and listener first.
    ::Sleep(1000);
    return FALSE;
}

// ---- time ----

// The local broken-down time at the instant, by the C runtime (which honours TZ in its own form, else the
// system's zone).
std::optional<std::tm> local_tm(std::int64_t epoch_secs) {
    __time64_t t = epoch_secs;
    std::tm tm{};
    if (::_localtime64_s(&tm, &t) != 0) return std::nullopt;
    return tm;
}

std::string offset_text(long off, bool colon) {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[32];
    std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
    return buf;
}

// ---- command lines ----

// Quotes one argument so that CommandLineToArgvW (and the C runtime) give it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// Pipe ends handed to children must not leak into a sibling spawned at the same moment by another thread:
// that sibling would hold our write end open and our reader would never see the end of the output.
std::mutex spawn_mutex;

}  // namespace

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) {
        // Sockets must go through closesocket; SO_TYPE answers only for a socket.
        int type = 0;
        int len = sizeof type;
        if (winsock_started &&
            ::getsockopt(to_socket(fd_), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0) {
            ::closesocket(to_socket(fd_));
        } else {
            ::CloseHandle(to_handle(fd_));
        }
    }
    fd_ = -1;
}

Error errno_error(std::string_view context, int err) {
    Error e{std::string(context) + ": " + std::strerror(err), ErrorKind::Other, std::strerror(err)};
    if (err == ENOENT) e.kind = ErrorKind::NotFound;
    if (err == ETIMEDOUT) e.kind = ErrorKind::TimedOut;
    return e;
}

void stop(std::string message) { throw Stop(std::move(message)); }

void err_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit(STD_ERROR_HANDLE, text);
}

void out_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    emit(STD_OUTPUT_HANDLE, text);
}

void out_text(std::string_view text) { emit(STD_OUTPUT_HANDLE, text); }
void err_text(std::string_view text) { emit(STD_ERROR_HANDLE, text); }

namespace {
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
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    if (capture != nullptr) {
        capture->append(text);
        return {};
    }
    std::lock_guard lock(console_mutex);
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
    // This thread's handle for that is made once and kept.
    thread_local HANDLE self = [] {
        HANDLE dup = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &dup, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        return dup;
    }();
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

Result<void> write_stdout(std::string_view text) { return write_stream(STD_OUTPUT_HANDLE, "standard output", text); }
Result<void> write_stderr(std::string_view text) { return write_stream(STD_ERROR_HANDLE, "standard error", text); }
Result<void> write_stdout(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    return write_stream(STD_OUTPUT_HANDLE, "standard output", text, deadline);
}

std::string* set_thread_capture(std::string* buffer) {
    std::string* previous = capture;
    capture = buffer;
    return previous;
}

// ---- environment ----

namespace {
std::optional<std::wstring> env_wide(const std::string& name) {
    std::wstring wname = to_wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();  // set, but empty
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}
}  // namespace

std::optional<std::string> env_raw(const std::string& name) {
    auto value = env_wide(name);
    if (!value) return std::nullopt;
    return to_utf8_lossy(*value);
}

std::optional<std::string> env_utf8(const std::string& name) {
    auto value = env_wide(name);
    if (!value) return std::nullopt;
    return to_utf8(*value);
}

void env_set(const std::string& name, const std::string& value) {
    std::wstring wname = to_wide(name), wvalue = to_wide(value);
    ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    if (name == "TZ") {
        // The C runtime's local time reads its own copy of the environment.
        ::_wputenv_s(wname.c_str(), wvalue.c_str());
        ::_tzset();
    }
}

void env_remove(const std::string& name) {
    std::wstring wname = to_wide(name);
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
    if (name == "TZ") {
        ::_wputenv_s(wname.c_str(), L"");
        ::_tzset();
    }
}

bool is_valid_utf8(std::string_view text) {
    if (text.empty()) return true;
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0) > 0;
}

std::optional<std::filesystem::path> user_data_dir() { return std::nullopt; }

std::string home_hint() { return "LOCALAPPDATA or USERPROFILE must be set on Windows (or KIV_HOME, to choose the home)"; }

bool is_printable_spacing(std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Beyond the first plane the system tables answer per UTF-16 unit; count the assigned planes as printable
    // and the private-use planes as not.
    if (cp > 0xFFFF) return cp < 0xF0000;
    auto wc = static_cast<wchar_t>(cp);
    WORD type1 = 0, type3 = 0;
    if (!::GetStringTypeW(CT_CTYPE1, &wc, 1, &type1) || !::GetStringTypeW(CT_CTYPE3, &wc, 1, &type3)) {
        return cp >= 0x20 && cp != 0x7F;
    }
    if ((type1 & C1_DEFINED) == 0 || (type1 & C1_CNTRL) != 0) return false;
    // Combining marks take no room of their own. Letters with a diacritic can carry the nonspacing bit too
    // (Wine sets it for U+00E9), but they are letters.
    return (type3 & C3_NONSPACING) == 0 || (type1 & C1_ALPHA) != 0;
}

// ---- files ----

bool exists(const std::filesystem::path& path) { return file_info(path).has_value(); }

Result<void> create_dirs_private(const std::filesystem::path& path) {
    // New directories inherit the access rights of the user's profile, which already keeps others out.
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(Error{"create directory " + display(path) + ": " + ec.message(),
                                     ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound
                                                                                : ErrorKind::Other,
                                     ec.message()});
    }
    return {};
}

std::optional<FileTime> creation_time(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    if (!is_zero(info->ftCreationTime)) return from_filetime(info->ftCreationTime);
    return from_filetime(info->ftLastWriteTime);
}

std::optional<FileTime> modification_time(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    return from_filetime(info->ftLastWriteTime);
}

Result<void> set_modification_time(const std::filesystem::path& path, FileTime time) {
    // Directories open only with the backup-semantics flag.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 100 +
                 kEpochDeltaTicks;
    FILETIME written{static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu),
                     static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    if (!::SetFileTime(h, nullptr, nullptr, &written)) {
        return std::unexpected(last_error("set the modification time of " + display(path)));
    }
    return {};
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    return (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    // Sharing delete access lets a writer replace the file by rename while we read the old content.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    return read_handle(h, display(path));
}

Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of what it names, so it can be refused below.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    auto refuse = [&](std::string_view why) {
        return std::unexpected(Error{display(path) + ": " + std::string(why), ErrorKind::InvalidData});
    };
    // A pipe or a device could make a read wait or never end.
    if (::GetFileType(h) != FILE_TYPE_DISK) return refuse("not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error("stat " + display(path)));
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return refuse("not a regular file");
    }
    // One byte beyond the bound tells a file that is too long from one that just fits.
    std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    std::string data;
    char buf[4096];
    while (data.size() < limit) {
        DWORD n = 0;
        DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
        if (!::ReadFile(h, buf, want, &n, nullptr)) {
            DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) break;
            return std::unexpected(win_error("read " + display(path), code));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    if (data.size() > max_bytes) return refuse("more than " + std::to_string(max_bytes) + " bytes");
    return data;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    auto data = read_file(path);
    if (!data) return data;
    if (!is_valid_utf8(*data)) {
        return std::unexpected(Error{"stream did not contain valid UTF-8", ErrorKind::InvalidData});
    }
    return data;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // OPEN_ALWAYS and truncating keep the same file, and with it its creation time.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    auto fail = [&](std::string_view what) {
        Error e = last_error(std::string(what) + " " + display(path));
        ::CloseHandle(h);
        return std::unexpected(std::move(e));
    };
    if (!::SetEndOfFile(h)) return fail("truncate");
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail("write");
        bytes.remove_prefix(written);
    }
    if (!::CloseHandle(h)) return std::unexpected(last_error("close " + display(path)));
    return {};
}

Result<void> copy_file_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    // std::filesystem::copy_file of MinGW's libstdc++ 12 takes every two files for the same one (no inode
    // numbers) and refuses to overwrite.
    if (!::CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        return std::unexpected(last_error("copy " + display(source) + " to " + display(target)));
    }
    return {};
}

namespace {

// Replaces `target` with `source` through the handle of the source, with POSIX semantics: the name changes
// hands even while a reader has the old target open (NTFS on Windows 10; the flags date from 1607). False with the
// error in GetLastError where the system or file system does not offer it.
bool rename_posix(const std::filesystem::path& source, const std::filesystem::path& target) {
    HANDLE h = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::wstring name = std::filesystem::absolute(target).native();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    BOOL ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
    DWORD code = ::GetLastError();
    if (ok) ::FlushFileBuffers(h);  // the rename itself, where the file system journals it
    ::CloseHandle(h);
    ::SetLastError(code);
    return ok != 0;
}

}  // namespace

Result<void> rename_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    // POSIX semantics where the system has them; else MoveFileExW, which fails for the moment a reader has
    // the target open without sharing delete access (ours always share it). Readers hold files only briefly,
    // so try again for a while before giving up.
    static std::atomic<bool> posix_rename{true};
    if (posix_rename && rename_posix(source, target)) return {};
    if (posix_rename) {
        DWORD code = ::GetLastError();
        // Not offered here (older Windows, FAT, Wine): MoveFileExW from now on.
        if (code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED ||
            code == ERROR_INVALID_FUNCTION) {
            posix_rename = false;
        }
    }
    // Readers that keep reopening the file leave only short gaps, so the retries follow each other closely.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (unsigned attempt = 0;; ++attempt) {
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        DWORD code = ::GetLastError();
        bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        if (!busy || std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(win_error("rename " + display(source) + " to " + display(target), code));
        }
        ::Sleep(attempt % 8 == 7 ? 1 : 0);
    }
}

Result<void> flush_file(const std::filesystem::path& path) {
    // FlushFileBuffers needs a handle with write access; nothing is written through it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    if (!::FlushFileBuffers(h)) return std::unexpected(last_error("flush " + display(path)));
    return {};
}

namespace {

// Writes every byte to the open handle, flushes it to stable storage when asked and closes it; the first
// failure is reported.
Result<void> finish_write(HANDLE h, const std::filesystem::path& path, std::string_view bytes, bool flush) {
    DWORD code = ERROR_SUCCESS;
    const char* step = "write ";
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            code = ::GetLastError();
            break;
        }
        bytes.remove_prefix(written);
    }
    if (code == ERROR_SUCCESS && flush && !::FlushFileBuffers(h)) {
        code = ::GetLastError();
        step = "flush ";
    }
    if (!::CloseHandle(h) && code == ERROR_SUCCESS) {
        code = ::GetLastError();
        step = "close ";
    }
    if (code != ERROR_SUCCESS) return std::unexpected(win_error(step + display(path), code));
    return {};
}

// Several processes, and threads within one, may replace the same file at once: the pid alone is not unique.
std::string temp_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}() ^ ::GetTickCount64() ^
                                        (static_cast<std::uint64_t>(::GetCurrentThreadId()) << 32)};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%lu.%016llx%04llx.tmp", static_cast<unsigned long>(::GetCurrentProcessId()),
                  static_cast<unsigned long long>(random()), static_cast<unsigned long long>(counter++ & 0xffff));
    return buf;
}

// A new file, created exclusively; a file or link already at the path is an error, and a link is never followed.
HANDLE create_new(const std::filesystem::path& path) {
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool is_exists_error(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

bool names_a_file(const std::filesystem::path& path) {
    auto name = path.filename();
    return !(name.empty() || name == "." || name == "..");
}

// Fills the temporary just created as `h` and renames it over `path`; on any failure the temporary is removed.
Result<void> fill_and_rename(HANDLE h, const std::filesystem::path& tmp, const std::filesystem::path& path,
                             std::string_view bytes) {
    if (auto written = finish_write(h, tmp, bytes, true); !written) {
        ::DeleteFileW(tmp.c_str());
        return written;
    }
    // The rename replaces the directory entry itself: a link at `path` is replaced and its target left alone.
    if (auto renamed = rename_replace(tmp, path); !renamed) {
        ::DeleteFileW(tmp.c_str());
        return renamed;
    }
    return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, AtomicWrite{});
}

// `how.executable` asks nothing here: Windows runs a file by its name, not by a mode.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWrite& how) {
    if (!names_a_file(path)) return std::unexpected(win_error("replace " + display(path), ERROR_DIRECTORY));
    if (!how.temp.empty()) {
        if (!names_a_file(how.temp)) return std::unexpected(win_error("create " + display(how.temp), ERROR_DIRECTORY));
        // A leftover of a writer that died, or a planted link (deleted as the link): what cannot be deleted makes
        // the create fail.
        ::DeleteFileW(how.temp.c_str());
        HANDLE h = create_new(how.temp);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("create " + display(how.temp)));
        return fill_and_rename(h, how.temp, path, bytes);
    }
    for (int attempt = 0;; ++attempt) {
        auto tmp = path.parent_path() / (L"." + path.filename().native() + to_wide(temp_suffix()));
        HANDLE h = create_new(tmp);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (is_exists_error(code) && attempt < 8) continue;
            return std::unexpected(win_error("create " + display(tmp), code));
        }
        return fill_and_rename(h, tmp, path, bytes);
    }
}

namespace {

// The file a chain of links at `path` ends in: opening the path follows every link, and the handle knows its name.
Result<std::filesystem::path> final_path(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    OwnedFd owned = own(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error("stat " + display(path)));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(Error{display(path) + ": not a regular file", ErrorKind::InvalidData});
    }
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::unexpected(last_error("resolve " + display(path)));
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(n);  // n counts the terminating null here
    }
    // "\\?\C:\..." reads as "C:\..." where the drive form says the same; other forms keep the prefix.
    if (name.size() > 6 && name.compare(0, 4, L"\\\\?\\") == 0 && name[5] == L':') name.erase(0, 4);
    return std::filesystem::path(name);
}

}  // namespace

Result<bool> replace_user_file(const std::filesystem::path& path, std::string_view expected, std::string_view bytes) {
    auto target = final_path(path);
    if (!target) return std::unexpected(target.error());
    auto current = read_file(*target);
    if (!current) return std::unexpected(current.error());
    if (*current != expected) return false;

    const std::wstring base = L"." + target->filename().native() + to_wide(temp_suffix());
    const auto tmp = target->parent_path() / base;
    const auto backup = target->parent_path() / (base + L".old");
    HANDLE h = create_new(tmp);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("create " + display(tmp)));
    if (auto written = finish_write(h, tmp, bytes, true); !written) {
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(written.error());
    }
    // Read again at the last moment: a save the user made while the new content was written wins.
    auto now = read_file(*target);
    if (!now || *now != expected) {
        ::DeleteFileW(tmp.c_str());
        if (!now) return std::unexpected(now.error());
        return false;
    }
    // ReplaceFileW gives the new content the replaced file's access list, attributes and creation time, and keeps
    // the replaced file under the backup name, where it can be checked.
    if (!::ReplaceFileW(target->c_str(), tmp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                        nullptr)) {
        DWORD code = ::GetLastError();
        // The replaced file went to the backup name but the new one could not follow: the user's file comes back.
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) ::MoveFileExW(backup.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH);
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(win_error("replace " + display(*target), code));
    }
    // Anything but the content read above is a save that landed between that check and the replacement: it goes back.
    auto displaced = read_file(backup);
    if (displaced && *displaced == expected) {
        ::DeleteFileW(backup.c_str());
        return true;
    }
    if (!::MoveFileExW(backup.c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error("put back the save made meanwhile, left at " + display(backup)));
    }
    return false;
}

Result<void> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes) {
    // Opening the reparse point itself: a link at the path is opened as the link and then refused, before
    // anything is truncated; the same file otherwise, and with it its creation time.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        Error e = last_error("open " + display(path));
        ::CloseHandle(h);
        return std::unexpected(std::move(e));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(h);
        return std::unexpected(win_error("open " + display(path), ERROR_CANT_ACCESS_FILE));
    }
    if (!::SetEndOfFile(h)) {
        Error e = last_error("truncate " + display(path));
        ::CloseHandle(h);
        return std::unexpected(std::move(e));
    }
    return finish_write(h, path, bytes, false);
}

Result<void> append_file(const std::filesystem::path& path, std::string_view bytes) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, as O_APPEND does.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open " + display(path)));
    return finish_write(h, path, bytes, false);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    auto info = file_info(path);
    if (!info) return std::nullopt;
    return FileIdentity{info->dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow};
}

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

Result<void> rename_noreplace(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target (file, directory or link) makes the move fail.
    if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return std::unexpected(last_error("rename " + display(source) + " to " + display(target)));
    }
    return {};
}

Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view stem) {
    std::string unique = std::string(stem) + "-" + std::to_string(process_id()) + "-" +
                         epoch_nanos_decimal().value_or("0");
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto target = path.parent_path() / to_wide(attempt == 0 ? unique : unique + "-" + std::to_string(attempt));
        if (::MoveFileExW(path.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return target;
        DWORD code = ::GetLastError();
        if (!is_exists_error(code)) return std::unexpected(win_error("rename " + display(path) + " aside", code));
    }
    return std::unexpected(Error{"rename " + display(path) + " aside: no free name"});
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // New files take the access rights of their directory, which below the user's profile keeps others out.
    HANDLE h = create_new(path);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("create " + display(path)));
    return finish_write(h, path, bytes, true);
}

std::string path_text_lossy(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

const std::filesystem::path& temp_dir() {
    static const std::filesystem::path dir = [] {
        wchar_t buf[MAX_PATH + 2] = {};
        DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
        std::wstring text(buf, n);
        // GetTempPathW ends the path with a backslash; keep the root's own.
        while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
        return std::filesystem::path(text);
    }();
    return dir;
}

Result<std::filesystem::path> make_unique_temp_dir(std::string_view prefix) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                                  static_cast<std::uint64_t>(::GetTickCount64())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t r;
        {
            std::lock_guard lock(mutex);
            r = engine();
        }
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(r));
        auto dir = temp_dir() / (std::string(prefix) + std::string(suffix, 6));
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(last_error("create " + display(dir)));
    }
    return std::unexpected(Error{"create a unique directory in " + display(temp_dir()) + ": too many attempts"});
}

namespace {
Result<OwnedFd> open_lock(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error("open lock " + display(path)));
    return own(h);
}

// The whole range, so that every holder contends for the same bytes; closing the handle releases it.
bool lock_range(HANDLE h, DWORD flags) {
    OVERLAPPED at{};
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}
}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    auto fd = open_lock(path);
    if (!fd) return std::unexpected(fd.error());
    HANDLE h = to_handle(fd->get());
    if (stop_read_socket.load() == INVALID_SOCKET) {
        if (!lock_range(h, 0)) return std::unexpected(last_error("lock " + display(path)));
        return FileLock(std::move(*fd));
    }
    // A blocking LockFileEx cannot watch the stop socket, so a process that must stop promptly tries and naps.
    for (;;) {
        if (lock_range(h, LOCKFILE_FAIL_IMMEDIATELY)) return FileLock(std::move(*fd));
        if (::GetLastError() != ERROR_LOCK_VIOLATION) return std::unexpected(last_error("lock " + display(path)));
        if (stop_wait(std::chrono::milliseconds(10))) return std::unexpected(stopped_error());
    }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path) {
    auto fd = open_lock(path);
    if (!fd) return std::unexpected(fd.error());
    if (lock_range(to_handle(fd->get()), LOCKFILE_FAIL_IMMEDIATELY)) {
        return std::optional<FileLock>(FileLock(std::move(*fd)));
    }
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
    return std::unexpected(last_error("lock " + display(path)));
}

// ---- processes ----

std::string_view system_name() {
    // Wine's ntdll exports its version; Windows' does not.
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? "wine" : "windows";
}

// Nothing to reserve here: files are opened as handles, which never take the place of a standard handle, and a
// missing standard handle makes GetStdHandle give nothing, so a write to it fails as it should.
void reserve_standard_streams() {}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::string executable_name(std::string_view stem) { return std::string(stem) + ".exe"; }

std::optional<std::filesystem::path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);  // cut off: try a larger buffer
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> executable_search_path() {
    std::vector<std::filesystem::path> dirs;
    auto value = env_wide("PATH");
    if (!value) return dirs;
    std::wstring_view rest = *value;
    for (;;) {
        auto end = rest.find(L';');
        auto part = rest.substr(0, end);
        // An entry may be quoted as a whole, for a directory whose name holds a ';'.
        if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') part = part.substr(1, part.size() - 2);
        if (!part.empty()) dirs.emplace_back(std::wstring(part));
        if (end == std::wstring_view::npos) return dirs;
        rest.remove_prefix(end + 1);
    }
}

bool is_executable_file(const std::filesystem::path& path) {
    auto info = file_info(path);
    return info && (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::filesystem::path> user_home() {
    auto profile = env_utf8("USERPROFILE");
    if (!profile || profile->empty()) return std::nullopt;
    return std::filesystem::path(*profile);
}

void kill_self() {
    // As Child::send_kill ends a process: at once, with the exit status of a kill on Linux.
    ::TerminateProcess(::GetCurrentProcess(), 128 + 9);
    std::abort();
}

bool terminate_process(std::uint32_t pid) {
    // 0 is the idle process and 4 the system; ourselves never. The kernel ignores the two low bits of an id,
    // so a value the system never hands out (not a multiple of four) would name another process.
    if (pid == 0 || pid == 4 || pid % 4 != 0 || pid == process_id()) return false;
    // A vorn process that waits is asked to stop, so that it releases its listener and registry row first;
    // any other process is terminated.
    if (process_exists(pid) && set_stop_event(pid)) return true;
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return false;
    BOOL ok = ::TerminateProcess(h, 1);
    ::CloseHandle(h);
    return ok != 0;
}

bool process_exists(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    // A process that has ended but whose handle someone still holds is gone for our purposes.
    bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

Result<Child> Child::spawn(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) return std::unexpected(Error{"spawn: empty argument list"});
    std::wstring command_line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) command_line += L' ';
        append_quoted(command_line, to_wide(argv[i]));
    }
    // The environment block: ours with the overrides applied, each entry NUL-terminated, one more NUL at the end.
    std::wstring block;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = env; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            std::wstring_view e(entry);
            // Entries such as "=C:=C:\\dir" start with '='; their name runs to the second '='.
            auto eq = e.find(L'=', 1);
            auto name = to_utf8_lossy(e.substr(0, eq));
            bool overridden = std::any_of(options.env.begin(), options.env.end(), [&](const auto& kv) {
                return ::CompareStringOrdinal(to_wide(kv.first).c_str(), -1, to_wide(name).c_str(), -1, TRUE) ==
                       CSTR_EQUAL;
            });
            if (!overridden) block.append(e).push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : options.env) {
        if (value) block.append(to_wide(name + "=" + *value)).push_back(L'\0');
    }
    block.push_back(L'\0');

    std::lock_guard spawn_lock(spawn_mutex);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    DWORD in_size = static_cast<DWORD>(std::min<std::size_t>(options.stdin_text.size() + 4096, 1 << 24));
    if (!::CreatePipe(&in_r, &in_w, &inherit, in_size)) return std::unexpected(last_error("pipe"));
    OwnedFd child_in = own(in_r), parent_in = own(in_w);
    if (!::CreatePipe(&out_r, &out_w, &inherit, 65536)) return std::unexpected(last_error("pipe"));
    OwnedFd parent_out = own(out_r), child_out = own(out_w);
    if (!::CreatePipe(&err_r, &err_w, &inherit, 65536)) return std::unexpected(last_error("pipe"));
    OwnedFd parent_err = own(err_r), child_err = own(err_w);
    // Our ends stay here.
    ::SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

    // Only the three pipe ends are inherited, whatever else is inheritable at the moment.
    HANDLE inherited[3] = {in_r, out_w, err_w};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
        return std::unexpected(last_error("spawn attributes"));
    }
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_r;
    startup.StartupInfo.hStdOutput = out_w;
    startup.StartupInfo.hStdError = err_w;
    startup.lpAttributeList = attrs;
    PROCESS_INFORMATION info{};
    // No application name: the system then looks for argv[0] first in our own directory, as a shell would.
    // Its own process group, so that a console break sent to it reaches it alone.
    BOOL ok = ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT,
                               block.data(), nullptr, &startup.StartupInfo, &info);
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    if (!ok) return std::unexpected(win_error("spawn " + argv[0], code));
    ::CloseHandle(info.hThread);
    child_in.reset();
    child_out.reset();
    child_err.reset();

    Child child;
    child.pid_.value = static_cast<int>(info.dwProcessId);
    child.process_ = own(info.hProcess);
    child.out_fd_ = std::move(parent_out);
    child.err_fd_ = std::move(parent_err);
    // Anonymous pipes cannot be written without waiting, so the input pipe was made large enough for all of the
    // input up to 16 MiB: spawn writes that much at once and the child sees the end without our help. Input
    // beyond that is written while wait_for or wait_for_output pumps, and those writes wait for the child.
    child.in_fd_ = std::move(parent_in);
    child.in_ = options.stdin_text;
    std::size_t first = std::min<std::size_t>(child.in_.size(), in_size - 4096);
    while (child.in_fd_ && child.in_pos_ < first) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(first - child.in_pos_, 1 << 20));
        if (!::WriteFile(in_w, child.in_.data() + child.in_pos_, chunk, &written, nullptr) || written == 0) {
            child.in_fd_.reset();  // the child is gone or closed its input
            break;
        }
        child.in_pos_ += written;
    }
    if (child.in_pos_ >= child.in_.size()) child.feed();  // all written: close the pipe
    return child;
}

Child::~Child() {
    if (process_ && !status_) {
        HANDLE h = to_handle(process_.get());
        ::TerminateProcess(h, 1);
        ::WaitForSingleObject(h, 5000);
    }
}

void Child::feed() {
    while (in_fd_ && in_pos_ < in_.size()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(in_.size() - in_pos_, 65536));
        if (!::WriteFile(to_handle(in_fd_.get()), in_.data() + in_pos_, chunk, &written, nullptr) || written == 0) {
            break;  // the child closed its input or is gone; the rest has no reader
        }
        in_pos_ += written;
    }
    // All written, or nobody to read the rest: closing the pipe is the child's end of input.
    in_fd_.reset();
    in_.clear();
    in_.shrink_to_fit();
    in_pos_ = 0;
}

Child::Pumped Child::pump(int timeout_ms) {
    // Anonymous pipes cannot be waited on: look for bytes, and nap briefly while there are none.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
        if (in_fd_ && !status_) feed();
        if (status_ || (process_ && ::WaitForSingleObject(to_handle(process_.get()), 0) == WAIT_OBJECT_0)) {
            in_fd_.reset();  // input the child did not read is dropped when it exits
        }
        if (!in_fd_ && !out_fd_ && !err_fd_) return Pumped::Closed;
        bool moved = false;
        for (OwnedFd* fd : {&out_fd_, &err_fd_}) {
            if (!*fd) continue;
            HANDLE h = to_handle(fd->get());
            DWORD available = 0;
            if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
                fd->reset();  // the child closed its end
                moved = true;
                continue;
            }
            if (available == 0) continue;
            char buf[65536];
            DWORD n = 0;
            DWORD want = std::min<DWORD>(available, sizeof buf);
            if (!::ReadFile(h, buf, want, &n, nullptr) || n == 0) {
                fd->reset();
            } else {
                (fd == &out_fd_ ? out_ : err_).append(buf, n);
            }
            moved = true;
        }
        if (moved) return in_fd_ || out_fd_ || err_fd_ ? Pumped::Moved : Pumped::Closed;
        if (std::chrono::steady_clock::now() >= deadline) return Pumped::Quiet;
        ::Sleep(2);
    }
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    HANDLE h = to_handle(process_.get());
    while (!status_) {
        if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(h, &code);
            status_ = static_cast<int>(code);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (pump(std::min(10, remaining_ms(deadline))) == Pumped::Closed) ::WaitForSingleObject(h, 10);
    }
    // Collect what is still in the pipes: until they close, or stay quiet for 100 ms, since a grandchild may
    // hold them open; one that writes without end is cut off a second after the deadline at the latest.
    auto collect_until = std::max(deadline, std::chrono::steady_clock::now()) + std::chrono::seconds(1);
    while (pump(100) == Pumped::Moved && std::chrono::steady_clock::now() < collect_until) {
    }
    return status_;
}

bool Child::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
        // Once stdout has closed, the needle can no longer appear.
        if (!out_fd_ || std::chrono::steady_clock::now() >= deadline) return false;
        pump(std::min(10, remaining_ms(deadline)));
    }
    return true;
}

void Child::send_terminate() {
    // Its stop event where it has installed stop requests, else the console's break, which its stop handler
    // turns into an orderly stop too (when it shares our console).
    if (!process_ || status_) return;
    if (!set_stop_event(pid())) ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_.value));
}

void Child::send_kill() {
    // The exit status a kill has on Linux (128 + SIGKILL), so that callers tell a kill from an exit alike.
    if (process_ && !status_) ::TerminateProcess(to_handle(process_.get()), 128 + 9);
}

namespace {
// A process that exists, opened for a query (and the wait that tells whether it has ended); null otherwise.
// The same guard as terminate_process: ids that the system never hands out name no process here.
HANDLE open_running(std::uint32_t pid) {
    if (pid == 0 || pid == 4 || pid % 4 != 0) return nullptr;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return nullptr;
    if (::WaitForSingleObject(h, 0) != WAIT_TIMEOUT) {
        ::CloseHandle(h);
        return nullptr;
    }
    return h;
}

// Listening sockets of one address family in the system's table; empty when the table cannot be read.
template <class Table>
std::optional<std::vector<char>> listener_table(ULONG family) {
    std::vector<char> buffer(16384);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(size) + 4096);  // the table may grow in between
    }
    return std::nullopt;
}
}  // namespace

std::optional<FileTime> process_start_time(std::uint32_t pid) {
    HANDLE h = open_running(pid);
    if (h == nullptr) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    BOOL ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
    ::CloseHandle(h);
    if (!ok || is_zero(created)) return std::nullopt;
    return from_filetime(created);
}

std::optional<bool> process_listens_on(std::uint32_t pid, std::uint16_t port) {
    if (pid == 0) return false;
    // Listening sockets on the port that a connection to 127.0.0.1 can reach: bound to 127.0.0.1 or to any
    // address, over IPv4 or IPv6 (the unspecified or the IPv4-mapped loopback address). Windows names the owner
    // of every such socket; an owner of 0 (the idle process) means the system did not say (Wine 8 reports no
    // owners), and then it cannot be told, unless the process is gone: what has ended holds nothing.
    bool read_any = false;
    bool unknown_owner = false;
    if (auto buffer = listener_table<MIB_TCPTABLE_OWNER_PID>(AF_INET)) {
        read_any = true;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            std::uint32_t address = ntohl(row.dwLocalAddr);
            bool reachable = address == INADDR_LOOPBACK || address == INADDR_ANY;
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || !reachable) continue;
            if (row.dwOwningPid == pid) return true;
            unknown_owner |= row.dwOwningPid == 0;
        }
    }
    if (auto buffer = listener_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6)) {
        read_any = true;
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
        static const unsigned char kAny[16] = {};
        static const unsigned char kMappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            bool reachable = std::memcmp(row.ucLocalAddr, kAny, 16) == 0 ||
                             std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) == 0;
            if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port || !reachable) continue;
            if (row.dwOwningPid == pid) return true;
            unknown_owner |= row.dwOwningPid == 0;
        }
    }
    if (!read_any) return std::nullopt;
    if (unknown_owner && process_exists(pid)) return std::nullopt;
    return false;
}

// Windows raises no signal for a closed pipe: the write fails with ERROR_NO_DATA or ERROR_BROKEN_PIPE.
void ignore_broken_pipes() {}

void install_stop_signals() {
    static std::once_flag made_socket;
    std::call_once(made_socket, [] {
        // A connected loopback pair: the handler writes into one end, every wait polls the other. Without it,
        // waits look at the flag between slices.
        start_winsock();
        if (!winsock_started) return;
        auto make = [] { return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); };
        SOCKET listening = make();
        if (listening == INVALID_SOCKET) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        SOCKET w = INVALID_SOCKET, r = INVALID_SOCKET;
        if (::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listening, 1) == 0 &&
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && (w = make()) != INVALID_SOCKET &&
            ::connect(w, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            r = ::accept(listening, nullptr, nullptr);
        }
        ::closesocket(listening);
        if (r == INVALID_SOCKET) {
            if (w != INVALID_SOCKET) ::closesocket(w);
            return;
        }
        ::SetHandleInformation(reinterpret_cast<HANDLE>(r), HANDLE_FLAG_INHERIT, 0);
        u_long nonblocking = 1;
        ::ioctlsocket(w, FIONBIO, &nonblocking);
        // The pair lives as long as the process.
        stop_write_socket = w;
        stop_read_socket = r;
    });
    // The runtime's handlers first: the console handler installed last is asked first, so console events
    // reach ours (which can cancel a blocked write) and not the runtime's.
    std::signal(SIGTERM, on_runtime_signal);
    std::signal(SIGINT, on_runtime_signal);
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
    static std::once_flag made_event;
    std::call_once(made_event, [] {
        // Kept open, and watched, for the life of the process.
        HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, stop_event_name(process_id()).c_str());
        if (event == nullptr) return;
        HANDLE thread = ::CreateThread(nullptr, 0, stop_event_watcher, event, 0, nullptr);
        if (thread != nullptr) ::CloseHandle(thread);
    });
}

bool stop_requested() { return stop_flag; }

bool stop_wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int rc = poll_or_stop(INVALID_SOCKET, 0, remaining_ms(deadline), nullptr);
        if (rc == -2) return true;
        if (rc == 0 || remaining_ms(deadline) == 0) return false;
    }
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

long local_offset_at(std::int64_t epoch_secs) {
    auto tm = local_tm(epoch_secs);
    if (!tm) return 0;
    // The local wall clock read as if it were UTC, minus the instant, is the offset.
    __time64_t as_utc = ::_mkgmtime64(&*tm);
    if (as_utc == -1) return 0;
    return static_cast<long>(as_utc - epoch_secs);
}

std::string format_local(std::int64_t epoch_secs, std::string_view pattern) {
    auto tm = local_tm(epoch_secs);
    if (!tm) return {};
    // The C runtime's %z is the zone's name; both offset forms are expanded here.
    long off = local_offset_at(epoch_secs);
    std::string fmt;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, "%:z") == 0) {
            fmt += offset_text(off, true);
            i += 2;
        } else if (pattern.compare(i, 2, "%z") == 0) {
            fmt += offset_text(off, false);
            i += 1;
        } else if (pattern.compare(i, 2, "%%") == 0) {
            fmt += "%%";
            i += 1;
        } else {
            fmt += pattern[i];
        }
    }
    char out[256];
    std::size_t n = std::strftime(out, sizeof out, fmt.c_str(), &*tm);
    return std::string(out, n);
}

// ---- sockets ----

Result<void> Stream::read_exact(std::span<char> out, std::chrono::steady_clock::time_point deadline) {
    SOCKET s = to_socket(fd_.get());
    std::size_t got = 0;
    while (got < out.size()) {
        auto ready = wait_socket(s, POLLRDNORM, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"read timed out", ErrorKind::TimedOut});
        int want = static_cast<int>(std::min<std::size_t>(out.size() - got, INT_MAX));
        int n = ::recv(s, out.data() + got, want, 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return std::unexpected(last_wsa_error("recv"));
        }
        if (n == 0) return std::unexpected(Error{"failed to fill whole buffer", ErrorKind::InvalidData});
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> Stream::write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    SOCKET s = to_socket(fd_.get());
    while (!bytes.empty()) {
        auto ready = wait_socket(s, POLLWRNORM, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(Error{"write timed out", ErrorKind::TimedOut});
        int want = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
        int n = ::send(s, bytes.data(), want, 0);
        if (n == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEWOULDBLOCK) continue;
            return std::unexpected(last_wsa_error("send"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {
Result<OwnedFd> new_socket() {
    start_winsock();
    if (!winsock_started) return std::unexpected(Error{"WSAStartup failed"});
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::unexpected(last_wsa_error("socket"));
    return OwnedFd(socket_to_fd(s));
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}
}  // namespace

Result<TcpListener> TcpListener::bind_loopback() {
    auto fd = new_socket();
    if (!fd) return std::unexpected(fd.error());
    SOCKET s = to_socket(fd->get());
    // No other socket may bind our port while we hold it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr = loopback(0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
        return std::unexpected(last_wsa_error("bind 127.0.0.1:0"));
    }
    return TcpListener(std::move(*fd));
}

Result<std::string> TcpListener::local_address() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(to_socket(fd_.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(last_wsa_error("getsockname"));
    }
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool TcpListener::wait_readable(int timeout_ms) const {
    short revents = 0;
    int rc = poll_or_stop(to_socket(fd_.get()), POLLRDNORM, std::max(timeout_ms, 0), &revents);
    return rc > 0 && (revents & POLLRDNORM) != 0 && (revents & (POLLERR | POLLNVAL)) == 0;
}

Result<Stream> TcpListener::accept() const {
    SOCKET s = ::accept(to_socket(fd_.get()), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::unexpected(last_wsa_error("accept"));
    OwnedFd fd(socket_to_fd(s));
    // An accepted socket takes over the listener's inheritability; children must not get it.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return Stream(std::move(fd));
}

Result<Stream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto owned = new_socket();
    if (!owned) return std::unexpected(owned.error());
    SOCKET s = to_socket(owned->get());
    Stream stream(std::move(*owned));
    u_long nonblocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return std::unexpected(last_wsa_error("ioctlsocket"));
    sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::unexpected(last_wsa_error("connect"));
        auto ready = wait_socket(s, POLLWRNORM, std::chrono::steady_clock::now() + timeout);
        if (!ready) return std::unexpected(ready.error());
        int err = 0;
        int len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0) return std::unexpected(win_error("connect", static_cast<DWORD>(err)));
        if (!*ready) return std::unexpected(Error{"connect timed out", ErrorKind::TimedOut});
    }
    return stream;
}

}  // namespace platform
