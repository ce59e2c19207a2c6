#include "live/start.hpp"

#include <system_error>

#include "platform/platform.hpp"

namespace live::start {

void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       const std::string& file_name) {
    auto size = platform::file_size(source);
    if (!size || *size == 0) return;
    std::error_code ec;
    std::filesystem::create_directories(dest_dir, ec);
    // Never truncate after a failed copy: that would lose the log.
    if (!platform::copy_file_replace(source, dest_dir / file_name)) return;
    std::filesystem::resize_file(source, 0, ec);
}

}  // namespace live::start
