/*
 * Starts child processes, captures what they print, and performs the raw socket and disk
 * operations that serve as timing floors. Proc::spawn feeds the input and hands back an object
 * holding the two output pipes; pump then moves their data into strings for read_until and wait.
 * The stored exit status doubles as the record that the child is reaped, and no signal or waitpid
 * goes out after it is set. Failed setup calls throw with the errno text, while the repeated
 * operations, ring and write_and_sync, return false.
 */
#include "posix.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {
namespace {

// Reads errno at the time of the call, so nothing that could change it may come between the
// failing call and this one.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

struct Pipe {
    int read = -1, write = -1;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    return {fds[0], fds[1]};
}

// Resets the caller's variable to -1, so a second close does nothing and pump and wait can take -1
// to mean that the stream has ended.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// First line without its newline, or an empty string when the file cannot be opened; disk_of
// leaves out the part that came back empty.
std::string read_small(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

std::vector<std::string> environment_with(const Env& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        // Inherited entries named in env are dropped here, whether they get a new value or none.
        // With A=0, B=2 and C=3 inherited, setting A to 1 and removing B gives C=3, A=1.
        if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) {
            entries.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

Proc Proc::spawn(const std::vector<std::string>& argv, const Env& env, std::string_view input) {
    std::vector<std::string> env_store = environment_with(env);
    std::vector<char*> envp, args;
    // These pointers lead into env_store and arg_store, so neither may change or go away before
    // posix_spawn has returned.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store(argv);
    for (auto& a : arg_store) args.push_back(a.data());
    args.push_back(nullptr);

    // All six ends are close-on-exec and only the dup2 copies survive in the child. If it kept the
    // write end of its own input, it would never see end of file.
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    // A child that exits without reading its input must not take the bench down.
    static const bool ignore_sigpipe = (::signal(SIGPIPE, SIG_IGN), true);
    (void)ignore_sigpipe;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // child.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must give up the child's ends: while it holds a write end of an output pipe,
    // reading that pipe never reaches its end.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        // posix_spawn returns its error code instead of setting errno, and the closes above may
        // have changed errno, so it is set last.
        errno = rc;
        fail("posix_spawn " + argv[0]);
    }
    Proc proc;
    proc.pid_ = pid;
    proc.out_fd_ = out.read;
    proc.err_fd_ = err.read;
    // Nothing reads the child's output during this loop, which is why the input has to fit the
    // pipe.
    for (std::size_t done = 0; done < input.size();) {
        ssize_t n = ::write(in.write, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its input: the rest has no reader
        done += static_cast<std::size_t>(n);
    }
    // Gives the child end of file on its input; one that reads to the end would otherwise wait
    // forever.
    close_fd(in.write);
    return proc;
}

Proc::Proc(Proc&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {}

Proc::~Proc() {
    close_fd(out_fd_);
    close_fd(err_fd_);
    // Once reaped, the pid may belong to another process, so a set status_ rules out the kill. A
    // moved-from object has pid -1 and is passed over too.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Proc::pump(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    int ready = ::poll(fds, n, timeout_ms);
    // An interrupted poll counts as progress, so the caller comes round again with its remaining
    // time worked out afresh.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        // The index does not tell the stream, since a closed one is left out of fds. A hang-up
        // without data also gets here: read returns 0 and the descriptor is closed.
        bool is_out = fds[i].fd == out_fd_;
        char buf[65536];
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r > 0) {
            (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
            close_fd(is_out ? out_fd_ : err_fd_);
        }
    }
    return true;
}

bool Proc::read_until(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches everything collected so far, so text split over two reads is found, and so is text
    // that an earlier call read in.
    while (out_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (out_fd_ < 0 || left.count() <= 0) return false;
        pump(static_cast<int>(left.count()));
    }
    return true;
}

// The pipes are drained before reaping because a child blocked on a full pipe could not exit.
// Later calls return the stored status.
int Proc::wait() {
    while (out_fd_ >= 0 || err_fd_ >= 0) pump(-1);
    if (!status_) {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0) {
            if (errno != EINTR) fail("waitpid");
        }
        // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return *status_;
}

bool Proc::running() {
    if (status_) return false;
    int st = 0;
    // With WNOHANG the result is 0 while the child lives. Output still in the pipes is left there
    // for a later wait().
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

void Proc::terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

int run(const std::vector<std::string>& argv, const Env& env, std::string_view input) {
    return Proc::spawn(argv, env, input).wait();
}

std::optional<bool> sleeps_in_poll(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    // The kernel writes the word "running" here for a process that is not blocked, so no number
    // parses and the result is empty then as well.
    if (!(in >> number)) return std::nullopt;
#if defined(__x86_64__)
    return number == 7 || number == 271;  // poll, ppoll
#else
    return number == 73;  // ppoll (the generic table has no poll)
#endif
}

FsKind fs_kind(const std::filesystem::path& dir) {
    struct statfs info{};
    if (::statfs(dir.c_str(), &info) != 0) fail("statfs " + dir.string());
    auto type = static_cast<unsigned long>(info.f_type);
    switch (type) {
        case TMPFS_MAGIC: return {"tmpfs", true};
        case RAMFS_MAGIC: return {"ramfs", true};
        case EXT4_SUPER_MAGIC: return {"ext4 (or ext2/3)", false};
        case XFS_SUPER_MAGIC: return {"xfs", false};
        case BTRFS_SUPER_MAGIC: return {"btrfs", false};
        case OVERLAYFS_SUPER_MAGIC: return {"overlayfs", false};
        default: {
            std::ostringstream hex;
            hex << "0x" << std::hex << type;
            return {hex.str(), false};
        }
    }
}

std::string disk_of(const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return {};
    std::error_code ec;
    // The link named major:minor resolves to the device's directory. File systems without a block
    // device of their own, such as tmpfs, have no such link and give an empty result.
    auto dev = std::filesystem::canonical("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                              std::to_string(minor(st.st_dev)),
                                          ec);
    if (ec) return {};
    // A partition's queue settings live with its disk, one directory up.
    auto disk = std::filesystem::exists(dev / "queue") ? dev : dev.parent_path();
    auto rotational = read_small(disk / "queue" / "rotational");
    auto model = read_small(disk / "device" / "model");
    std::string text = disk.filename().string();
    if (!model.empty()) text += " (" + model + ")";
    if (!rotational.empty()) text += rotational == "0" ? ", not rotating" : ", rotating";
    return text;
}

RawDoorbell::RawDoorbell() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero, so the kernel picks a free one at bind, and getsockname reads it
    // back for ring().
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail("loopback listener");
    }
    port_ = ntohs(addr.sin_port);
}

RawDoorbell::~RawDoorbell() { close_fd(listen_fd_); }

bool RawDoorbell::ring() {
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const char frame[4] = {0, 0, 0, 0};
    // One thread can play both sides: the kernel completes the connection from the listen backlog
    // and buffers the four bytes before accept is called.
    bool sent = ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::write(peer, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    ::close(peer);
    if (!sent) return false;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    char got[4];
    std::size_t have = 0;
    // TCP may deliver the frame in pieces, so reading goes on until four bytes are in or the
    // stream ends.
    while (have < sizeof got) {
        ssize_t r = ::read(conn, got + have, sizeof got - have);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    ::close(conn);
    return have == sizeof got;
}

SyncedBlock::SyncedBlock(const std::filesystem::path& path) : block_(4096, 'v') {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("open " + path.string());
    // Allocated and on disk before timing, so each round rewrites a block and flushes no size change.
    if (!write_and_sync() || ::fsync(fd_) != 0) fail("first write of " + path.string());
}

SyncedBlock::~SyncedBlock() { close_fd(fd_); }

bool SyncedBlock::write_and_sync() {
    // Writing at offset 0 each time keeps the file at one block; a short write counts as failure
    // and skips the flush.
    return ::pwrite(fd_, block_.data(), block_.size(), 0) == static_cast<ssize_t>(block_.size()) &&
           ::fdatasync(fd_) == 0;
}

}  // namespace bench
