// The one seam between vorn and the operating system: environment, files, time, processes, sockets and the
// console. Everything above this header is portable; each subsystem is implemented in <subsystem>_posix.cpp for
// Linux and <subsystem>_win32.cpp for Windows, and what is the same on both in portable.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// ---- errors and stops -------------------------------------------------------------------------------------------

// Stopped: the wait was ended by a stop request (see install_stop_signals).
// Usage: what the caller asked cannot be done as asked (an identifier that is no valid perch id, a time that
// names no instant).
// Config: the installation or the environment is not as vorn needs it (no home can be had).
enum class ErrorKind { Other, NotFound, InvalidData, TimedOut, Stopped, Usage, Config };

// An operation's failure, with the context it happened in.
struct Error {
    Error(std::string msg, ErrorKind k = ErrorKind::Other, std::string why = {})
        : message(std::move(msg)), kind(k), reason(std::move(why)) {}

    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // The system's own text without our context ("No such file or directory"); empty when there is none.
    std::string reason;

    const std::string& reason_or_message() const { return reason.empty() ? message : reason; }
};

template <class T>
using Result = std::expected<T, Error>;

// Builds an Error from errno-style codes: "<context>: <strerror>".
Error errno_error(std::string_view context, int err);

// The exception behind stop(): a condition a sound installation never meets. `vorn` prints it and exits 70;
// the check harness fails only the running case.
class Stop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void stop(std::string message);

// ---- console ----------------------------------------------------------------------------------------------------

// Writes one whole line (a line feed is appended) to standard error, or into the calling thread's capture buffer
// when one is installed. Thread-safe; lines never interleave.
void err_line(std::string_view line);
// The same for standard output.
void out_line(std::string_view line);
// Write text as is (no line feed added) to standard output / standard error, or the capture buffer.
void out_text(std::string_view text);
void err_text(std::string_view text);
// Writes the whole text to standard output (or the capture buffer) and reports whether it got there. There is
// no user-space buffer, so success means the reader can have every byte. A closed or broken standard output
// (EPIPE is reported, SIGPIPE is not raised) and a stop request are errors; part of the text may be out then.
Result<void> write_stdout(std::string_view text);
// The same for standard error (a hook that wakes the host hands its text over there).
Result<void> write_stderr(std::string_view text);
// write_stdout that gives up at the deadline (TimedOut) when the reader stops taking the text; part of it may be
// out then. Never blocks past the deadline on a reader that stalls, and leaves the descriptor's own mode alone
// (it is shared with whoever else writes there).
Result<void> write_stdout(std::string_view text, std::chrono::steady_clock::time_point deadline);

// Per-thread capture of everything the two functions above write. Installing a buffer returns the previous one.
std::string* set_thread_capture(std::string* buffer);

// ---- environment ------------------------------------------------------------------------------------------------

// The raw value, or empty when unset.
std::optional<std::string> env_raw(const std::string& name);
// The value when it is set and valid UTF-8; empty otherwise.
std::optional<std::string> env_utf8(const std::string& name);
// Setting or removing TZ also makes the C library re-read the zone.
void env_set(const std::string& name, const std::string& value);
void env_remove(const std::string& name);

bool is_valid_utf8(std::string_view text);

// Where per-user data goes when neither LOCALAPPDATA nor USERPROFILE exists: $XDG_DATA_HOME when it is set and
// absolute, else $HOME/.local/share when HOME is set and not empty. Always empty on Windows.
std::optional<std::filesystem::path> user_data_dir();
// One sentence telling the user what to set when no variable names a home directory.
std::string home_hint();

// True when the character prints and takes room on screen (not a control, not a combining mark), by the
// system's character tables.
bool is_printable_spacing(std::uint32_t code_point);

// ---- files ------------------------------------------------------------------------------------------------------

using FileTime = std::chrono::system_clock::time_point;

// True when a metadata query of the path succeeds (links followed).
bool exists(const std::filesystem::path& path);
// Creates the directory and missing parents, each new one owner-only (0700). An existing directory is success.
Result<void> create_dirs_private(const std::filesystem::path& path);
// Creation (birth) time; the modification time stands in where the file system records none.
std::optional<FileTime> creation_time(const std::filesystem::path& path);
std::optional<FileTime> modification_time(const std::filesystem::path& path);
// Sets the modification time of a file or a directory (links followed); the access time is left alone.
Result<void> set_modification_time(const std::filesystem::path& path, FileTime time);
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

Result<std::string> read_file(const std::filesystem::path& path);
// The content of a small regular file, for files that anybody may have replaced: a symbolic link (or any other
// reparse point) at `path` is not followed, and what is not a regular file (a FIFO, a device, a directory) is
// refused without waiting on it. More than max_bytes is refused too (InvalidData), after reading at most one
// byte beyond the bound.
Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// read_file, refusing text that is not valid UTF-8 (InvalidData).
Result<std::string> read_text(const std::filesystem::path& path);
// Creates or truncates the file in place (same inode), then writes the bytes.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Copies `source` over `target` (created or overwritten).
Result<void> copy_file_replace(const std::filesystem::path& source, const std::filesystem::path& target);
// Replaces `target` with `source` in one step.
Result<void> rename_replace(const std::filesystem::path& source, const std::filesystem::path& target);
// Opens the file read-only and asks for its content to reach stable storage.
Result<void> flush_file(const std::filesystem::path& path);
// Overwrites every byte of the open regular file `fd` (a POSIX descriptor) with zeros in place, keeping its size
// and its blocks. False, having written nothing or only part, when it is not a regular file, is larger than
// max_bytes, a write fails, or the system has no such descriptors (Windows).
bool zero_file_in_place(int fd, std::uint64_t max_bytes);
// Replaces the file whole: the bytes go to a fresh sibling ".<name>.<pid>.<random>.tmp" (created exclusively, never
// through a link), reach stable storage, and are renamed over `path`. A reader sees the old or the new content,
// never a mix; a symbolic link at `path` is replaced, not written through. Every failure, a failed flush among
// them, is reported, and the temporary is removed.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// What a replacing write may ask beyond the default.
struct AtomicWrite {
    // The temporary, where its name must be one that others recognise (a sweep of leftovers, a format that names
    // it); empty: a fresh unique sibling. It must lie in the directory of `path`. Whatever is already there (a
    // leftover, a link) is removed first, never reused or written through; writers of one temporary must not overlap.
    std::filesystem::path temp;
    // Executable and readable by everyone (mode 0755, whatever the umask); Windows has no such bits.
    bool executable = false;
};
// write_file_atomic as `how` asks, with the same guarantees.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWrite& how);
// Replaces the content of a file that belongs to the user (a settings file), as their own editor would, and only
// if it still holds `expected`. A chain of symbolic links at `path` is followed to the file it ends in, which is
// replaced there: the links stay. The new content goes to a temporary beside that file, given the file's mode and
// owner (its access list on Windows) and synced, and replaces it in one step. The file is read again just before
// the replacement, and what the replacement displaced is checked after it: a save that came in meanwhile is kept
// (put back where needed). True when replaced; false, with the file as the user left it, when it no longer held
// `expected`; an error when it is missing, not a regular file, or its owner cannot be kept.
Result<bool> replace_user_file(const std::filesystem::path& path, std::string_view expected, std::string_view bytes);
// Appends the bytes to the file, creating it (owner-only) when missing.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes);
// write_file that refuses a symbolic link at `path` (the open fails) instead of writing through it.
Result<void> write_file_nofollow(const std::filesystem::path& path, std::string_view bytes);
// Called first thing by the executable: a standard stream that the parent left closed is opened on the null
// device for reading only. Otherwise the next file opened would take its number and output meant for the stream
// would land in it; this way such output fails, as a write to a closed stream should.
void reserve_standard_streams();
Result<std::string> read_stdin();
// What standard input has, at most `size` bytes, waiting for at least one; 0 at its end. The bytes are passed as
// they are (no line-end translation on any system) and not checked as UTF-8.
Result<std::size_t> read_stdin_some(char* buffer, std::size_t size);
bool stdin_is_terminal();
// True when standard output / standard error is a terminal (a console on Windows), not a pipe or a file.
bool stdout_is_terminal();
bool stderr_is_terminal();
// All of standard input, up to max_bytes, before the time limit: hooks must never hang on a writer that keeps its
// end open or floods it. More input is InvalidData; no end in time is TimedOut. The bytes are not checked as UTF-8.
Result<std::string> read_stdin_bounded(std::size_t max_bytes, std::chrono::milliseconds limit);

// Renames without ever replacing: an existing `target` is an error (of kind Other), the source stays.
Result<void> rename_noreplace(const std::filesystem::path& source, const std::filesystem::path& target);
// Moves `path` to a new, unique sibling "<stem>-<pid>-<nanoseconds>" (a counter is added on a clash) and returns
// it. Used to take a file or directory out of service before deleting it, since an open file cannot be deleted on
// every system. Give a stem that no reader mistakes for its own entries (one starting with '.').
Result<std::filesystem::path> rename_aside(const std::filesystem::path& path, std::string_view stem);
// Creates a new file (an existing file or link at the path is an error; links are never followed), owner-only,
// writes the bytes and flushes them to stable storage before returning.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);
// The path as UTF-8 text for people to read; what is not valid UTF-8 becomes U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// What names a file whatever its path: device and inode here. Replacing a file by renaming a new one over it
// gives the path a new identity, even when both share a modification time.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Whether a file another process keeps open (as SQLite keeps a database) can still be renamed. Not on Windows:
// SQLite opens its files without delete sharing there.
bool open_files_can_be_renamed();

// The system temporary directory, resolved once per process (cases change the environment under a lock, so it
// is read before any of them runs).
const std::filesystem::path& temp_dir();
// A new, empty, uniquely named directory inside temp_dir().
Result<std::filesystem::path> make_unique_temp_dir(std::string_view prefix);

// An owned descriptor (on Windows a handle or socket, whose values fit in 32 bits): closed on destruction and
// when replaced by a move.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() noexcept;

private:
    int fd_;
};

// Holds an advisory exclusive lock on a file (created when missing) until destroyed.
class FileLock {
public:
    // Waits for the lock. Once stop signals are installed, a stop request ends the wait with an error.
    static Result<FileLock> acquire(const std::filesystem::path& path);
    // Takes the lock only if no one else holds it; empty when someone does. Never waits.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

private:
    explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
    OwnedFd fd_;  // closing it releases the lock
};

// ---- processes and names ----------------------------------------------------------------------------------------

std::uint32_t process_id();
// "linux", "windows", or "wine" for the Windows build running under Wine: for the few tests that can run on
// some systems only.
std::string_view system_name();
// The absolute path of the running executable, or empty when the system will not say.
std::optional<std::filesystem::path> current_executable();
// The directories of PATH in order, split as the system splits it (':' here, ';' on Windows); empty entries are
// left out, relative ones kept as they are.
std::vector<std::filesystem::path> executable_search_path();
// True for a regular file (links followed) that this user may run: execute permission here, any regular file on
// Windows.
bool is_executable_file(const std::filesystem::path& path);
// The user's home directory (HOME here, USERPROFILE on Windows), or empty.
std::optional<std::filesystem::path> user_home();
// "tabrig.exe" on Windows, "tabrig" elsewhere.
std::string executable_name(std::string_view stem);
// Asks the process to end (SIGTERM here). Refuses 0, 1, our own pid and values that do not fit a positive pid;
// returns false for refusals and failures alike.
bool terminate_process(std::uint32_t pid);
// True when a process with this pid exists (signal 0 semantics).
bool process_exists(std::uint32_t pid);

// When the process started, as a wall-clock instant; empty when it does not exist or cannot be inspected. Exact to
// a scheduler tick; it never lies later than the true start.
std::optional<FileTime> process_start_time(std::uint32_t pid);
// Whether the process holds the socket listening on 127.0.0.1:port: empty when this cannot be told (the system
// offers no way, or the process's descriptors may not be inspected), else the answer; a process that does not
// exist holds nothing. Cheap enough for every send: it looks at that port's listeners only.
std::optional<bool> process_listens_on(std::uint32_t pid, std::uint16_t port);

// Turns SIGTERM and SIGINT into a flag instead of an exit, so a waiting loop can release what it holds first.
// Once installed, a stop request ends every wait of this layer at once, including one that begins after the
// signal came: TcpListener::wait_readable, FileLock::acquire, Stream reads and writes, write_stdout, stop_wait.
// The request is never cleared.
void install_stop_signals();
bool stop_requested();
// A write to a reader that went away fails with an error instead of ending the process (no SIGPIPE).
void ignore_broken_pipes();
// Sleeps for `timeout`, or less when a stop is requested; true when it was.
bool stop_wait(std::chrono::milliseconds timeout);

// ---- time -------------------------------------------------------------------------------------------------------

// Seconds east of UTC that the local zone applies at this instant.
long local_offset_at(std::int64_t epoch_secs);
// Whole nanoseconds since 1970-01-01T00:00:00Z in decimal (128-bit arithmetic); empty when the clock is earlier.
std::optional<std::string> epoch_nanos_decimal();
// strftime of the local time at the instant; "%:z" is also understood (as +hh:mm).
std::string format_local(std::int64_t epoch_secs, std::string_view pattern);

// ---- sockets (loopback only) ------------------------------------------------------------------------------------

// A connected stream socket. Move-only; closes on destruction.
class Stream {
public:
    explicit Stream(OwnedFd fd = OwnedFd()) : fd_(std::move(fd)) {}

    // Reads exactly out.size() bytes before the deadline. A peer that closes early gives InvalidData,
    // a deadline that passes gives TimedOut, a stop request an error.
    Result<void> read_exact(std::span<char> out, std::chrono::steady_clock::time_point deadline);
    Result<void> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

private:
    OwnedFd fd_;
};

// A listening TCP socket bound to 127.0.0.1 on a port the system chooses.
class TcpListener {
public:
    static Result<TcpListener> bind_loopback();

    // "127.0.0.1:<port>".
    Result<std::string> local_address() const;
    // One poll for readability; true only when a connection is waiting. Returns false at once on a stop request.
    bool wait_readable(int timeout_ms) const;
    Result<Stream> accept() const;

private:
    explicit TcpListener(OwnedFd fd) : fd_(std::move(fd)) {}
    OwnedFd fd_;
};

// Connects to 127.0.0.1:port, giving up after the timeout.
Result<Stream> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace platform
