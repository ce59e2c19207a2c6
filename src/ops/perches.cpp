/*
 * Creates perches and keeps the pid in their records in step with who is listening. A listener's
 * record is read, changed and written back whole, and the copy that was written goes to the
 * caller, who can pass it to the release step to have the pid set back without another read. The
 * session id held in the same records is what ties a perch to its caller.
 */
#include "ops/perches.hpp"

#include <algorithm>

#include "common/perch_files.hpp"
#include "vorn/perch.hpp"
#include "vorn/status.hpp"

namespace vorn::ops {

platform::Result<std::filesystem::path> claim_perch(const Context& context, const NewPerch& perch) {
    if (auto valid = perch::valid_id(perch.id, "<ID>"); !valid) return std::unexpected(valid.error());
    if (auto made = perch::create(context, perch.id, perch.mode, perch.state, perch.session_id); !made) {
        return std::unexpected(platform::Error{"cannot set up " + perch.id + ": " + made.error().message});
    }
    return perch::dir(context, perch.id);
}

platform::Result<common::types::InfoJson> record_listener(const Context& context, const std::string& id,
                                                          const ListenerRecord& update) {
    const common::perch_files::PerchDir files(perch::dir(context, id));
    auto info = files.record();
    auto record = common::types::read_info(info);
    // A record that can't be read stops here instead of being replaced, since a fresh one would
    // lose the fields this update leaves alone.
    if (!record) {
        return std::unexpected(platform::Error{"the record of " + id + " is unreadable (" + record.error().message +
                                               "); run `vorn doctor`"});
    }
    record->pid = common::types::PidValue::number(platform::process_id());
    if (update.session_id) record->session_id = *update.session_id;
    if (update.state) record->state = *update.state;
    if (auto written = common::types::write_info(info, *record); !written) {
        return std::unexpected(
            platform::Error{"cannot update the record of " + id + ": " + written.error().message});
    }
    // Reached only once the record is written; a marker that fails is ignored, and the caller
    // still gets its record.
    if (update.mark_ready) (void)files.mark_ready();
    return std::move(*record);
}

void release_record(const Context& context, const std::string& id, std::optional<common::types::InfoJson> written) {
    const auto info = common::perch_files::PerchDir(perch::dir(context, id)).record();
    // With no copy given the current record is read, and an unreadable one is left untouched.
    if (!written) {
        auto now = common::types::read_info(info);
        if (!now) return;
        written = std::move(*now);
    }
    written->pid = common::types::PidValue::text("BUSY");
    (void)common::types::write_info(info, *written);
}

platform::Result<std::vector<std::string>> perches_of_caller(const Context& context) {
    auto session = perch::session_of(context);
    // A perch can be claimed with an empty session id, so an empty session would match such
    // perches below.
    if (session.empty()) {
        return std::unexpected(
            platform::Error{"VORN_SESSION_ID is not set, so no perch can be matched to this session"});
    }
    std::vector<std::string> ids;
    for (const auto& entry : perch::all(context)) {
        if (entry.record && entry.record->session_id == session) ids.push_back(entry.id);
    }
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return status::natural_less(a, b); });
    return ids;
}

}  // namespace vorn::ops
