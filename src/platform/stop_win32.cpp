// Stop requests on Windows: a console break, SIGTERM or SIGINT of the C runtime, or the process's stop event set
// by another process become a flag and a byte on a loopback socket pair that every wait of this layer polls.
#include "platform/platform.hpp"
#include "platform/win32_util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>

namespace platform {

// The console control handler sets the flag and sends a byte into a loopback socket pair whose read end nobody
// reads, so every wait that polls that end returns at once, also one that only begins after the request came:
// checking the flag and then blocking would lose a request that lands in between.
std::atomic<bool> stop_flag{false};
std::atomic<SOCKET> stop_read_socket{INVALID_SOCKET};
std::atomic<HANDLE> stdout_writer{nullptr};

namespace {
std::atomic<SOCKET> stop_write_socket{INVALID_SOCKET};
}  // namespace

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

namespace {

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

}  // namespace

bool set_stop_event(std::uint32_t pid) {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stop_event_name(pid).c_str());
    if (event == nullptr) return false;
    BOOL ok = ::SetEvent(event);
    ::CloseHandle(event);
    return ok != 0;
}

namespace {

BOOL WINAPI on_console_control(DWORD type) {
    // The system runs this handler on a thread of its own.
    request_stop(true);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Closing the console (or logging off) ends the process once this handler returns; give the waiting loop
    // a moment to release its registry row and listener first.
    ::Sleep(1000);
    return FALSE;
}

}  // namespace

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

}  // namespace platform
