/*
 * Clears away the perches of one session. Directories below the vornery are matched by the session
 * id in the text of their record, and the recorded process is terminated only when its start time
 * fits the record. The perch is then either moved aside and deleted, or kept as a directory and
 * stripped of its soft-stop files and inbox messages. Failures on a single perch do not stop the
 * pass over the others.
 */
#include "common/perch_files.hpp"
#include "vorn/cleanup.hpp"

#include <system_error>

#include "common/types.hpp"
#include "common/vornery.hpp"

namespace vorn::cleanup {
namespace {

using common::types::PerchState;
namespace fs = std::filesystem;

// Only regular files are removed: a directory or link of the same name is not ours to delete.
void remove_regular(const fs::path& path) {
    // symlink_status does not follow links, so a link reports its own type and stays. A missing
    // path is not regular either and is skipped.
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular) fs::remove(path, ec);
}

void soft_stop(const fs::path& dir) {
    for (auto name : common::perch_files::PerchDir::kSoftStopFiles) remove_regular(dir / name);
    std::error_code ec;
    // An inbox that is a link would lead the removals elsewhere.
    if (fs::symlink_status(dir / "inbox", ec).type() != fs::file_type::directory) return;
    fs::directory_iterator inbox(dir / "inbox", ec);
    if (ec) return;
    std::error_code step;
    for (auto it = inbox; it != fs::directory_iterator(); it.increment(step)) {
        if (step) break;
        if (it->path().extension() == ".msg") remove_regular(it->path());
    }
}

}  // namespace

// Pids are reused, so a live pid alone proves nothing: a process that started later than the
// record was written, beyond the slack, cannot be the one recorded.
RecordedProcess recorded_process(const fs::path& perch_dir) {
    // The time is read before the pid: a record rewritten in between can then only make the check stricter.
    auto written = platform::modification_time(common::perch_files::PerchDir(perch_dir).record());
    // NoPid also stands when the record's time cannot be read, even with a pid filled in, so
    // callers must decide by provenance.
    RecordedProcess found{common::types::read_pid(perch_dir), Provenance::NoPid};
    if (!written || !found.pid) return found;
    auto started = platform::process_start_time(*found.pid);
    if (!started) {
        found.provenance = Provenance::NotRunning;
    } else if (*started > *written + kRecordTimeSlack) {
        found.provenance = Provenance::StartedAfterRecord;
    } else {
        found.provenance = Provenance::Proven;
    }
    return found;
}

// Renaming first frees the perch's name before the slower delete begins. If the delete fails, what
// is left lies under the new name and the error is returned.
platform::Result<void> remove_dir_aside(const fs::path& dir) {
    auto aside = platform::rename_aside(dir, ".removed-" + dir.filename().string());
    if (!aside) return std::unexpected(aside.error());
    std::error_code ec;
    fs::remove_all(*aside, ec);
    if (ec) return std::unexpected(platform::Error{"delete " + aside->string() + ": " + ec.message()});
    return {};
}

platform::Result<std::size_t> cleanup_session_in(const common::context::Context& context,
                                                 const std::optional<std::string>& session_id,
                                                 const std::set<std::string>& keep_whole) {
    // An explicit id wins over the context's, and the fallback is asked only when both are absent.
    std::string session;
    if (session_id) {
        session = *session_id;
    } else if (context.session_id) {
        session = *context.session_id;
    } else {
        auto fallback = common::vornery::session_id_fallback();
        if (!fallback) return std::unexpected(fallback.error());
        session = *fallback;
    }
    // The closing quote keeps session "ab" from matching a record of "abc". Searching the raw text
    // also finds records that do not parse.
    const std::string match = "\"session_id\":\"" + session + "\"";

    auto vornery = context.vornery();
    std::error_code ec;
    fs::remove(common::perch_files::session_cache(vornery), ec);

    std::size_t cleaned = 0;
    fs::directory_iterator listing(vornery, ec);
    // A vornery that cannot be listed yields a count of 0, not an error.
    if (ec) return cleaned;
    std::error_code step;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(step)) {
        if (step) break;
        const auto dir = it->path();
        // A link is no perch of ours: stopping through it would touch whatever it points at.
        if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
        auto text = platform::read_text(common::perch_files::PerchDir(dir).record());
        if (!text || text->find(match) == std::string::npos) continue;

        auto name = platform::path_text_lossy(dir.filename());
        auto record = common::types::InfoJson::parse(*text);
        // Stays empty when the record does not parse, and such a perch is handled below like a
        // Working one.
        std::optional<PerchState> kind;
        if (record) kind = record->state;
        // A Psyche perch is left untouched, its process included.
        if (kind == PerchState::Psyche) continue;

        auto process = recorded_process(dir);
        // This comes before the files are touched, and applies to perches in keep_whole too: that
        // set spares the directory, not the process.
        if (process.provenance == Provenance::Proven) (void)platform::terminate_process(*process.pid);
        if ((!kind || *kind == PerchState::Working) && !keep_whole.contains(name)) {
            (void)remove_dir_aside(dir);
        } else {
            soft_stop(dir);
        }
        platform::err_line("\x1b[36m\u2716 CLEANED:" + name + " (session cleanup)\x1b[0m");
        ++cleaned;
    }
    return cleaned;
}

}  // namespace vorn::cleanup
