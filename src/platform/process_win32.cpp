// Processes on Windows: names and paths of programs, ending and probing a process id, its start time and the
// sockets it listens on, as the system's TCP tables tell them.
#include "platform/platform.hpp"
#include "platform/socket_id.hpp"
#include "platform/win32_util.hpp"
#include <iphlpapi.h>

#include <cstring>
#include <string>
#include <vector>

namespace platform {

std::string_view system_name() {
    // Wine's ntdll exports its version; Windows' does not.
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? "wine" : "windows";
}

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

// Windows names a socket's owner instead (process_listens_on).
std::optional<std::uint64_t> listening_socket_id(std::uint16_t) { return std::nullopt; }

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
}  // namespace platform
