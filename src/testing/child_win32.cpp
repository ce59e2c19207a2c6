// The test-only child spawner on Windows: CreateProcessW with piped standard streams (only those inherited),
// pumped by peeking at the pipes.
#include "testing/child.hpp"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32_util.hpp"

namespace platform {
namespace {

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

}  // namespace platform
