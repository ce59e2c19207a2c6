#include "common/claim.hpp"

#include "common/perch_files.hpp"

namespace common::listener {

std::filesystem::path claim_file(const std::string& id, const std::filesystem::path& base) {
    return perch_files::PerchDir(base, id).listen_lock();
}

Result<std::optional<platform::FileLock>> claim_listener(const std::string& id, const std::filesystem::path& base,
                                                         std::chrono::milliseconds patience) {
    // A lock, not a look at the registry: checking for a listener and then binding lets two starters both pass.
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto claim = platform::FileLock::try_acquire(claim_file(id, base));
        if (!claim || *claim) return claim;
        if (std::chrono::steady_clock::now() >= deadline) return claim;
        if (platform::stop_wait(std::chrono::milliseconds(20))) {
            return std::unexpected(platform::Error{"stopped by signal", platform::ErrorKind::Stopped});
        }
    }
}

}  // namespace common::listener
