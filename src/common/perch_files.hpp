// Every file of a perch directory (<vornery>/<id>/) and of the vornery directory itself, named in one place, each
// with the one way it is written: markers are created without following links (a link planted at a marker's path
// is refused, never written through); the ready marker is replaced whole through platform::write_file_atomic, the
// one temp-and-rename writer, as is the record (common::types::write_info); locks are platform::FileLock files.
// Paths are only named here: nothing is created by asking.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/platform.hpp"

namespace common::perch_files {

using platform::Result;

class PerchDir {
public:
    explicit PerchDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // <vornery>/<id>. `id` is used as one path component unchanged: validate identifiers from outside first.
    PerchDir(const std::filesystem::path& vornery, std::string_view id) : dir_(vornery / id) {}

    const std::filesystem::path& path() const { return dir_; }

    std::filesystem::path record() const { return dir_ / "info.json"; }
    std::filesystem::path spool() const { return dir_ / "spool.db"; }
    // Set while the perch takes messages; removed when it is stopped.
    std::filesystem::path ready() const { return dir_ / "ready"; }
    // Left by every append; a reader clears it before reading, so a later append leaves it again.
    std::filesystem::path has_messages() const { return dir_ / ".has-messages"; }
    // Holds the pid of the host's Stop-hook waiter while it listens for the perch.
    std::filesystem::path host_waits() const { return dir_ / ".host-waits"; }
    // The idle sentinel a live perch's psyche companion is given when its session goes idle.
    std::filesystem::path more_done() const { return dir_ / ".more-done"; }
    // The listener's published address, and the locks of the listener claim and of delivery.
    std::filesystem::path address() const { return dir_ / ".listen-address"; }
    std::filesystem::path listen_lock() const { return dir_ / ".listen.lock"; }
    std::filesystem::path delivery_lock() const { return dir_ / ".delivery.lock"; }

    // The regular files a soft stop removes: the perch stops taking messages, its record and spool stay.
    static constexpr std::array<std::string_view, 4> kSoftStopFiles{"ready", "poison", ".idle-ready", ".has-messages"};

    // A perch exists when its directory holds a record.
    bool exists() const { return platform::exists(record()); }

    // Replaced whole: a reader never sees it half written, and a link at the path is replaced, not followed.
    Result<void> mark_ready() const { return platform::write_file_atomic(ready(), ""); }
    // Created without following a link; every error is ignored, as the marker only saves work. Only its presence
    // counts, so one already there is left as it is: a lookup instead of a write.
    void mark_has_messages() const {
        if (!platform::exists(has_messages())) (void)platform::write_file_nofollow(has_messages(), "");
    }
    Result<void> mark_host_waits(std::uint32_t pid) const;
    // Truncated in place, so the entry (and its creation time) stays that of the first write; no link followed.
    Result<void> mark_more_done() const { return platform::write_file_nofollow(more_done(), ""); }

private:
    std::filesystem::path dir_;
};

// The files of the vornery directory itself.
std::filesystem::path registry(const std::filesystem::path& vornery);       // the address registry database
std::filesystem::path session_cache(const std::filesystem::path& vornery);  // removed by session cleanup
// The note a host process leaves when the user clears its session, named for the process.
std::filesystem::path cleared_note(const std::filesystem::path& vornery, std::uint32_t host_pid);
inline constexpr std::string_view kClearedNotePrefix = ".cleared-";

}  // namespace common::perch_files
