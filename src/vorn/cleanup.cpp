#include "vorn/cleanup.hpp"

#include <system_error>

#include "common/types.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"

namespace vorn::cleanup {
namespace {

using common::types::PerchState;

void soft_stop(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages"}) std::filesystem::remove(dir / name, ec);
    std::filesystem::directory_iterator inbox(dir / "inbox", ec);
    if (ec) return;
    for (const auto& entry : inbox) {
        if (entry.path().extension() == ".msg") std::filesystem::remove(entry.path(), ec);
    }
}

}  // namespace

void cleanup_session(const std::optional<std::string>& session_id) {
    std::string session;
    if (session_id) {
        session = *session_id;
    } else if (auto from_env = platform::env_utf8("VORN_SESSION_ID")) {
        session = *from_env;
    } else {
        session = common::vornery::fallback_session_id();
    }
    const std::string match = "\"session_id\":\"" + session + "\"";

    auto vornery = common::vornery::vornery_dir();
    std::error_code ec;
    std::filesystem::remove(vornery / ".session-cache", ec);

    std::filesystem::directory_iterator listing(vornery, ec);
    if (ec) return;
    std::error_code step;
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(step)) {
        if (step) break;
        const auto dir = it->path();
        if (!it->is_directory(ec)) continue;
        auto text = platform::read_text(dir / "info.json");
        if (!text || text->find(match) == std::string::npos) continue;

        auto name = dir.filename().string();
        auto record = common::types::InfoJson::parse(*text);
        std::optional<PerchState> kind;
        if (record) kind = record->state;
        if (kind == PerchState::Psyche) continue;

        if (auto pid = common::types::read_pid(dir)) (void)platform::terminate_process(*pid);
        if (!kind || *kind == PerchState::Working) {
            std::filesystem::remove_all(dir, ec);
        } else {
            soft_stop(dir);
        }
        platform::err_line("\x1b[36m\u2716 CLEANED:" + name + " (session cleanup)\x1b[0m");
    }
}

}  // namespace vorn::cleanup
