/*
 * Joins the vornery directory to the names of its own files, touching no disk, and writes a
 * waiter's pid into its marker.
 */
#include "common/perch_files.hpp"

#include <string>

namespace common::perch_files {

Result<void> PerchDir::mark_host_waits(std::uint32_t pid) const {
    return platform::write_file_nofollow(host_waits(), std::to_string(pid));
}

std::filesystem::path registry(const std::filesystem::path& vornery) { return vornery / ".registry"; }

std::filesystem::path session_cache(const std::filesystem::path& vornery) { return vornery / ".session-cache"; }

std::filesystem::path cleared_note(const std::filesystem::path& vornery, std::uint32_t host_pid) {
    // For host_pid 42 the name is .cleared-42.
    return vornery / (std::string(kClearedNotePrefix) + std::to_string(host_pid));
}

}  // namespace common::perch_files
