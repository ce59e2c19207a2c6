// Internal to the Windows files of the platform layer (and the test support): the Windows headers, text conversion
// at the seam, every GetLastError / WSAGetLastError turned into a platform::Error, handles and sockets kept in OwnedFd,
// and the state shared between the files. Text crosses the seam as UTF-8 and is converted to UTF-16 for every
// wide-character call. Handles and sockets live in OwnedFd as 32-bit values: Windows keeps only the low 32 bits of
// a kernel handle significant, so the value survives the round trip.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/internal.hpp"
#include "platform/platform.hpp"

namespace platform {

// ---- text conversion at the seam ----

inline std::wstring to_wide(std::string_view text) {
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Strict: UTF-16 with unpaired surrogates has no UTF-8 form and gives nothing.
inline std::optional<std::string> to_utf8(std::wstring_view text) {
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
inline std::string to_utf8_lossy(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string display(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// ---- errors ----

inline std::string system_message(DWORD code) {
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
inline Error win_error(std::string_view context, DWORD code) {
    std::string why = system_message(code);
    Error e{std::string(context) + ": " + why, ErrorKind::Other, why};
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.kind = ErrorKind::NotFound;
    if (code == WSAETIMEDOUT || code == ERROR_TIMEOUT) e.kind = ErrorKind::TimedOut;
    return e;
}

inline Error last_error(std::string_view context) { return win_error(context, ::GetLastError()); }
inline Error last_wsa_error(std::string_view context) {
    return win_error(context, static_cast<DWORD>(::WSAGetLastError()));
}

// ---- handles in OwnedFd ----

inline int to_fd(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE to_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int socket_to_fd(SOCKET s) { return static_cast<int>(static_cast<std::intptr_t>(s)); }
inline SOCKET to_socket(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }

inline OwnedFd own(HANDLE h) { return OwnedFd(h == INVALID_HANDLE_VALUE || h == nullptr ? -1 : to_fd(h)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- fs_win32.cpp ----

FileTime from_filetime(const FILETIME& ft);
bool is_zero(const FILETIME& ft);
// Metadata of the file a path names, links followed (opening the path resolves them; directories need the
// backup-semantics flag to be opened at all).
std::optional<BY_HANDLE_FILE_INFORMATION> file_info(const std::filesystem::path& path);
// All that the handle gives until its end; a writer that closed its pipe is the end.
Result<std::string> read_handle(HANDLE h, const std::string& what);

// ---- env_win32.cpp ----

// The variable's value as the system holds it; empty when unset.
std::optional<std::wstring> env_wide(const std::string& name);

// ---- socket_win32.cpp ----

// True once WSAStartup succeeded (start_winsock); OwnedFd tells sockets from handles only then.
extern std::atomic<bool> winsock_started;
void start_winsock();

// ---- stop_win32.cpp ----

// Set by a stop request; never cleared.
extern std::atomic<bool> stop_flag;
// The end of the stop socket pair that waits poll, or INVALID_SOCKET before install_stop_signals made it.
extern std::atomic<SOCKET> stop_read_socket;
// The thread that is writing to standard output (a handle of its own that stays open), or null. A pipe write
// cannot be polled, so a stop request cancels the write instead.
extern std::atomic<HANDLE> stdout_writer;

// WSAPoll on one socket (INVALID_SOCKET: none) and the stop socket: 1 when the socket has an event, 0 on
// time-out, -1 on failure (WSAGetLastError), -2 when a stop was requested.
int poll_or_stop(SOCKET s, short events, int timeout_ms, short* revents);
// Sets the stop event of the process; false when it has none (it never installed stop requests).
bool set_stop_event(std::uint32_t pid);

}  // namespace platform
