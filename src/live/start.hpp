// Setting a live agent's log aside at start: copied into a destination directory, then the source emptied.
#pragma once

#include <filesystem>
#include <string>

namespace live::start {

// Copies a non-empty `source` to dest_dir/file_name (overwriting), then truncates the source in place.
// A missing or empty source creates nothing; a failed copy leaves the source untouched. Nothing is reported.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       const std::string& file_name);

}  // namespace live::start
