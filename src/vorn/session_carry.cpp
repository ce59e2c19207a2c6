#include "common/perch_files.hpp"
#include "vorn/session_carry.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/types.hpp"
#include "platform/platform.hpp"
#include "vorn/session.hpp"

namespace vorn::session_carry {
namespace {

using Clock = std::chrono::steady_clock;

// A session id is short; anything longer in a note is not one of ours.
constexpr std::size_t kMaxNoteBytes = 4096;
constexpr std::chrono::milliseconds kNoteRecheck{25};
// Two processes reading one process's start time can differ by a little (it is derived from two clocks read
// apart); a reused pid starts long after the process that held it ended.
constexpr std::chrono::milliseconds kSameStart{100};
using common::perch_files::kClearedNotePrefix;

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || end != text.data() + text.size() || pid == 0) return std::nullopt;
    return pid;
}

std::optional<std::int64_t> start_micros(std::uint32_t pid) {
    auto started = platform::process_start_time(pid);
    if (!started) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(started->time_since_epoch()).count();
}

// The host process that runs this hook, named by the CLAUDE_PID the host gives its hooks.
struct Host {
    std::uint32_t pid;
    std::int64_t started;  // microseconds since 1970
};

std::optional<Host> this_host(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto pid = parse_pid(*text);
    if (!pid) return std::nullopt;
    auto started = start_micros(*pid);
    if (!started) return std::nullopt;
    return Host{*pid, *started};
}

std::filesystem::path note_path(const std::filesystem::path& vornery, std::uint32_t pid) {
    return common::perch_files::cleared_note(vornery, pid);
}

// A note: the host's start time, a line feed, the cleared session's id.
struct Note {
    std::int64_t started;
    std::string session;
};

std::optional<Note> read_note(const std::filesystem::path& path) {
    auto text = platform::read_small_regular_file(path, kMaxNoteBytes);
    if (!text) return std::nullopt;
    auto newline = text->find('\n');
    if (newline == std::string::npos) return std::nullopt;
    std::int64_t started = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + newline, started);
    if (ec != std::errc{} || end != text->data() + newline) return std::nullopt;
    return Note{started, text->substr(newline + 1)};
}

bool same_start(std::int64_t a, std::int64_t b) {
    return std::chrono::microseconds(a > b ? a - b : b - a) <= kSameStart;
}

// Notes of host processes that are gone: their new session never started.
void remove_stale_notes(const std::filesystem::path& vornery) {
    std::error_code ec;
    std::filesystem::directory_iterator listing(vornery, ec);
    if (ec) return;
    std::error_code step;
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(step)) {
        if (step) break;
        auto name = it->path().filename().string();
        if (!name.starts_with(kClearedNotePrefix)) continue;
        auto pid = parse_pid(std::string_view(name).substr(kClearedNotePrefix.size()));
        auto note = read_note(it->path());
        auto started = pid ? start_micros(*pid) : std::nullopt;
        if (!note || !started || !same_start(note->started, *started)) std::filesystem::remove(it->path(), ec);
    }
}

}  // namespace

bool note_cleared(const std::filesystem::path& vornery, const std::optional<std::string>& host_pid,
                  const std::string& session) {
    auto host = this_host(host_pid);
    if (!host || session.empty()) return false;
    remove_stale_notes(vornery);
    return platform::write_file_atomic(note_path(vornery, host->pid), std::to_string(host->started) + "\n" + session)
        .has_value();
}

std::optional<std::string> carry_over(const std::filesystem::path& vornery, const std::optional<std::string>& host_pid,
                                      const std::string& session,
                                      Clock::time_point until) {
    auto host = this_host(host_pid);
    if (!host) return std::nullopt;
    auto path = note_path(vornery, host->pid);
    auto note = read_note(path);
    while (!note && Clock::now() < until) {
        std::this_thread::sleep_for(kNoteRecheck);
        note = read_note(path);
    }
    if (!note || !same_start(note->started, host->started) || note->session.empty() || note->session == session) {
        return std::nullopt;
    }
    // Taken once: the note is gone before any record changes.
    std::error_code ec;
    if (!std::filesystem::remove(path, ec)) return std::nullopt;
    for (const auto& perch : session::perches_of(note->session, vornery)) {
        auto info = common::perch_files::PerchDir(vornery, perch.id).record();
        // Read again just before writing: a listener may have changed its pid since the listing.
        auto record = common::types::read_info(info);
        if (!record || record->session_id != note->session) continue;
        record->session_id = session;
        (void)common::types::write_info(info, *record);
    }
    return note->session;
}

}  // namespace vorn::session_carry
