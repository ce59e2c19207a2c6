// The bench's own view of the operating system. vorn-bench is a Linux tool: it times processes to the microsecond,
// so it starts them with posix_spawn and reaps them with a blocking waitpid (platform::Child notices an exit by
// asking every 10 ms, which would swamp an exec of 1 ms), and its floors are the raw system calls themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// Variables to set (a value) or remove (empty) in a child's environment; the rest is inherited.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child with its standard input fed from a string and its standard output and error read through pipes.
// Move-only; one still running when destroyed is killed and reaped.
class Proc {
public:
    // Throws std::runtime_error when the pipes or the spawn fail. The input must fit a pipe (64 KiB).
    static Proc spawn(const std::vector<std::string>& argv, const Env& env = {}, std::string_view input = {});

    Proc(Proc&& other) noexcept;
    Proc& operator=(Proc&&) = delete;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc();

    // Reads output until standard output holds `needle`; false on end of output or time-out.
    bool read_until(std::string_view needle, std::chrono::milliseconds timeout);
    // Reads both pipes to their end, then reaps the child: its exit status (128 + signal when killed).
    int wait();
    void terminate();  // SIGTERM
    // False once the child has exited (it is reaped then).
    bool running();

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    Proc() = default;
    // One poll of the open pipes, reading what is there; false when the time ran out or both pipes are closed.
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

// Spawns, reads everything, reaps; the exit status.
// This process's environment as NAME=VALUE entries, with `env` laid on (a variable without a value removed).
std::vector<std::string> environment_with(const Env& env);

int run(const std::vector<std::string>& argv, const Env& env = {}, std::string_view input = {});

// True once the process sleeps in poll(2)/ppoll(2), as a listener waiting for a connection does. Empty when
// /proc/<pid>/syscall cannot be read (a kernel without it, or a ptrace restriction).
std::optional<bool> sleeps_in_poll(pid_t pid);

// The file-system type of `dir` by name ("ext4", "tmpfs", …, or the magic number in hex), and whether it lives in
// memory (tmpfs, ramfs), where an fsync costs nothing and the durability floors mean nothing.
struct FsKind {
    std::string name;
    bool in_memory = false;
};
FsKind fs_kind(const std::filesystem::path& dir);

// The disk's model and whether it rotates, as far as /sys tells for the device that holds `dir`; empty otherwise.
std::string disk_of(const std::filesystem::path& dir);

// A raw loopback doorbell: a listening socket on 127.0.0.1 and one connect + 4-byte write + accept + read.
class RawDoorbell {
public:
    RawDoorbell();  // throws std::runtime_error
    RawDoorbell(const RawDoorbell&) = delete;
    RawDoorbell& operator=(const RawDoorbell&) = delete;
    ~RawDoorbell();
    // False when any step failed.
    bool ring();

private:
    int listen_fd_ = -1;
    unsigned short port_ = 0;
};

// One file of 4 KiB overwritten in place and flushed with fdatasync.
class SyncedBlock {
public:
    explicit SyncedBlock(const std::filesystem::path& path);  // throws std::runtime_error
    SyncedBlock(const SyncedBlock&) = delete;
    SyncedBlock& operator=(const SyncedBlock&) = delete;
    ~SyncedBlock();
    bool write_and_sync();

private:
    int fd_ = -1;
    std::string block_;
};

}  // namespace bench
