#include "vorn/perch.hpp"

#include <algorithm>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"
#include "vorn/status_line.hpp"

namespace vorn::perch {

bool check_id(const std::string& id, std::string_view argument) {
    if (common::id_validate::validate_id(id)) return true;
    status_line::error("invalid perch id '" + common::text::printable(id, 80) + "' for " + std::string(argument) +
                       ": use 1 to 64 ASCII letters, digits, '-' or '_'");
    return false;
}

std::filesystem::path dir(const std::string& id) { return common::vornery::vornery_dir() / id; }

bool exists(const std::string& id) { return platform::exists(common::vornery::info_file(id)); }

bool require(const std::string& id) {
    if (exists(id)) return true;
    status_line::error("no perch '" + id + "' (create it with: vorn setup " + id + ")");
    return false;
}

std::optional<std::string> create(const std::string& id, const std::string& mode, common::types::PerchState state,
                                  const std::string& session_id) {
    auto base = common::vornery::vornery_dir();
    // Opening the spool creates the perch directory and the database.
    if (auto spool = common::spool::open_spool(id, base); !spool) return "cannot create spool: " + spool.error().message;
    auto info = common::vornery::info_file(id);
    if (!common::types::read_info(info)) {
        auto record = common::types::InfoJson::create(id, mode, 0, session_id, state, std::nullopt);
        record.pid = common::types::PidValue::text("BUSY");
        if (auto written = common::types::write_info(info, record); !written) {
            return "cannot write record: " + written.error().message;
        }
    }
    // Replaced rather than truncated in place, so a link planted at the path is never written through.
    if (auto ready = platform::write_file_atomic(common::vornery::ready_file(id), ""); !ready) {
        return "cannot write ready marker: " + ready.error().message;
    }
    return std::nullopt;
}

std::vector<Entry> all() {
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator listing(common::vornery::vornery_dir(), ec);
    if (ec) return entries;
    for (const auto& item : listing) {
        auto name = item.path().filename().string();
        if (!item.is_directory(ec) || !common::id_validate::validate_id(name)) continue;
        auto record = common::types::read_info(item.path() / "info.json");
        entries.push_back(Entry{name, record ? std::optional(std::move(*record)) : std::nullopt});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return entries;
}

std::string session_from_env() { return platform::env_utf8("VORN_SESSION_ID").value_or(""); }

}  // namespace vorn::perch
