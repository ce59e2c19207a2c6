#include "vorn/session_carry.hpp"

#include <charconv>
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

std::filesystem::path note_path(const std::filesystem::path& vornery, const std::string& key) {
    return vornery / (".cleared-" + key);
}

}  // namespace

std::optional<std::string> host_key() {
    auto text = platform::env_utf8("CLAUDE_PID");
    if (!text || text->empty()) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
    if (ec != std::errc{} || end != text->data() + text->size() || pid == 0) return std::nullopt;
    auto started = platform::process_start_time(pid);
    if (!started) return std::nullopt;
    auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(started->time_since_epoch()).count();
    return std::to_string(pid) + "-" + std::to_string(ticks);
}

bool note_cleared(const std::filesystem::path& vornery, const std::string& session) {
    auto key = host_key();
    if (!key || session.empty()) return false;
    return platform::write_file_atomic(note_path(vornery, *key), session).has_value();
}

std::optional<std::string> carry_over(const std::filesystem::path& vornery, const std::string& session,
                                      Clock::time_point until) {
    auto key = host_key();
    if (!key) return std::nullopt;
    auto path = note_path(vornery, *key);
    platform::Result<std::string> note = platform::read_small_regular_file(path, kMaxNoteBytes);
    while (!note && Clock::now() < until) {
        std::this_thread::sleep_for(kNoteRecheck);
        note = platform::read_small_regular_file(path, kMaxNoteBytes);
    }
    if (!note || note->empty() || *note == session) return std::nullopt;
    // Taken once: the note is gone before any record changes.
    std::error_code ec;
    if (!std::filesystem::remove(path, ec)) return std::nullopt;
    for (const auto& perch : session::perches_of(*note, vornery)) {
        auto info = vornery / perch.id / "info.json";
        // Read again just before writing: a listener may have changed its pid since the listing.
        auto record = common::types::read_info(info);
        if (!record || record->session_id != *note) continue;
        record->session_id = session;
        (void)common::types::write_info(info, *record);
    }
    return *note;
}

}  // namespace vorn::session_carry
