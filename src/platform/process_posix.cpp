// Processes on Linux: names and paths of programs, signalling and probing a pid, its start time and the sockets it
// listens on, as /proc and the kernel's socket diagnostics tell them.
#include "platform/platform.hpp"
#include "platform/socket_id.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

std::string_view system_name() { return "linux"; }

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::vector<std::filesystem::path> executable_search_path() {
    std::vector<std::filesystem::path> dirs;
    auto value = env_raw("PATH");
    if (!value) return dirs;
    std::string_view rest = *value;
    for (;;) {
        auto end = rest.find(':');
        if (auto part = rest.substr(0, end); !part.empty()) dirs.emplace_back(std::string(part));
        if (end == std::string_view::npos) return dirs;
        rest.remove_prefix(end + 1);
    }
}

bool is_executable_file(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string executable_name(std::string_view stem) { return std::string(stem); }

bool terminate_process(std::uint32_t pid) {
    // kill(-1) would signal every process we own; pid 1 and ourselves are never a perch's process.
    if (pid == 0 || pid == 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == process_id()) return false;
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool process_exists(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<FileTime> process_start_time(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and ')'; the fields after the last ')' are plain numbers.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 22 (starttime) is the 20th after the name: state is field 3.
    for (int i = 0; i < 20; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    unsigned long long ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    // starttime counts clock ticks since boot on the boot-time clock; the boot instant on the wall clock is the
    // difference of the two clocks read now (finer than the whole second /proc/stat's btime gives).
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    auto booted = std::chrono::seconds(real.tv_sec - boot.tv_sec) + std::chrono::nanoseconds(real.tv_nsec - boot.tv_nsec);
    // Whole seconds and the remaining ticks apart, so that the nanoseconds cannot overflow.
    auto per_second = static_cast<unsigned long long>(hz);
    auto since_boot = std::chrono::seconds(ticks / per_second) +
                      std::chrono::nanoseconds((ticks % per_second) * 1000000000ULL / per_second);
    return FileTime(std::chrono::duration_cast<FileTime::duration>(booted + since_boot));
}

namespace {

constexpr unsigned char kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbering

// Asks the kernel's TCP socket diagnostics about 127.0.0.1:port: by that address (dump false), or for every
// IPv4 listener on the port (dump true).
bool diag_ask(int fd, std::uint16_t port, bool dump) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1U << kTcpListen;
    query.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    query.request.id.idiag_sport = htons(port);
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return ::send(fd, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query);
}

// The kernel's next answer, its body in `body`. The kernel handles a request within send (a dump goes on within
// each read), so an answer is always there already: a sender never waits on it. Empty when none is.
std::optional<nlmsghdr> diag_answer(int fd, std::span<char> buffer, std::span<const char>& body) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    nlmsghdr header;
    if (n < static_cast<ssize_t>(sizeof header)) return std::nullopt;
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > static_cast<std::size_t>(n)) return std::nullopt;
    body = std::span<const char>(buffer.data() + sizeof header, header.nlmsg_len - sizeof header);
    return header;
}

// The listening socket that a connection to 127.0.0.1:port reaches, as the kernel's socket diagnostics name it:
// the kernel's own lookup, so a dual-stack IPv6 listener counts and a wildcard one yields to an exact binding.
// Its inode, 0 when nothing listens there (no socket has inode 0); empty when the kernel does not answer.
std::optional<std::uint32_t> diag_listener(std::uint16_t port) {
    OwnedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0 || !diag_ask(fd.get(), port, false)) return std::nullopt;
    alignas(nlmsghdr) char buffer[4096];
    std::span<const char> body;
    auto header = diag_answer(fd.get(), buffer, body);
    if (!header) return std::nullopt;
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && body.size() >= sizeof(inet_diag_msg)) {
        inet_diag_msg row;
        std::memcpy(&row, body.data(), sizeof row);
        // Asked by address and port, the kernel could answer with a connection's socket; only a listener counts.
        if (row.idiag_state != kTcpListen || ntohs(row.id.idiag_sport) != port) return std::nullopt;
        return row.idiag_inode == 0 ? std::nullopt : std::optional<std::uint32_t>(row.idiag_inode);
    }
    nlmsgerr error;
    if (header->nlmsg_type != NLMSG_ERROR || body.size() < sizeof error) return std::nullopt;
    std::memcpy(&error, body.data(), sizeof error);
    if (error.error != -ENOENT) return std::nullopt;
    // ENOENT is also the answer of a kernel without TCP diagnostics. A dump of the port's listeners that ends
    // without one tells the two apart, and walks only the listening table.
    if (!diag_ask(fd.get(), port, true)) return std::nullopt;
    header = diag_answer(fd.get(), buffer, body);
    if (!header || header->nlmsg_type != NLMSG_DONE) return std::nullopt;
    return 0;
}

// The sockets listening on `port` that a connection to 127.0.0.1 can reach, named as /proc/PID/fd links name
// them; empty when the kernel cannot say. The kernel's lookup comes first: /proc/net/tcp formats every bucket
// of the established table, about 2 ms of CPU even when it is nearly empty. The tables remain for a kernel that
// does not answer; there every listener bound to 127.0.0.1 or to any address counts, over IPv4 or (dual-stack)
// IPv6.
std::optional<std::vector<std::string>> listening_sockets(std::uint16_t port) {
    if (auto found = diag_listener(port)) {
        if (*found == 0) return std::vector<std::string>{};
        return std::vector<std::string>{"socket:[" + std::to_string(*found) + "]"};
    }
    std::vector<std::string> sockets;
    bool read_any = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) continue;
        read_any = true;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            std::istringstream cols(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
                continue;
            }
            auto colon = local.find(':');
            if (state != "0A" || colon == std::string::npos) continue;
            unsigned local_port = 0;
            auto digits = std::string_view(local).substr(colon + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), local_port, 16);
            if (ec != std::errc{} || local_port != port) continue;
            auto host = local.substr(0, colon);
            bool reachable = host == "0100007F" || host == "00000000" || host == std::string(32, '0') ||
                             host == "0000000000000000FFFF00000100007F";
            if (reachable) sockets.push_back("socket:[" + inode + "]");
        }
    }
    if (!read_any) return std::nullopt;
    return sockets;
}

}  // namespace

std::optional<std::uint64_t> listening_socket_id(std::uint16_t port) {
    auto found = diag_listener(port);
    if (!found || *found == 0) return std::nullopt;
    return *found;
}

std::optional<bool> process_listens_on(std::uint32_t pid, std::uint16_t port) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    auto inodes = listening_sockets(port);
    if (!inodes) return std::nullopt;
    if (inodes->empty()) return false;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) {
        if (errno == ENOENT) return false;  // no such process
        return std::nullopt;
    }
    bool owns = false;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[128];
        std::string link = fd_dir + "/" + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view name(target, static_cast<std::size_t>(n));
        if (std::find(inodes->begin(), inodes->end(), name) != inodes->end()) {
            owns = true;
            break;
        }
    }
    ::closedir(dir);
    return owns;
}

}  // namespace platform
