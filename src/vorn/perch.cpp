/*
 * Validates perch ids and looks up, creates and lists the perch directories below the context's
 * vornery directory. Expected failures come back as platform errors with a kind, not as
 * exceptions. Ids from outside should pass valid_id before the other functions see them, because
 * dir appends the id to the path unchecked. The listing applies the same id rule to directory
 * names.
 */
#include "common/perch_files.hpp"
#include "vorn/perch.hpp"

#include <algorithm>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace vorn::perch {
namespace {

// Only the message gains the prefix; kind and reason pass through, so callers can still tell
// failures apart.
std::unexpected<platform::Error> failed(const std::string& what, const platform::Error& error) {
    return std::unexpected(platform::Error{what + error.message, error.kind, error.reason});
}

}  // namespace

platform::Result<void> valid_id(const std::string& id, std::string_view argument) {
    // The refused id is echoed through printable with a limit of 80, since it may hold any bytes
    // at any length.
    if (common::id_validate::validate_id(id)) return {};
    return std::unexpected(platform::Error{"invalid perch id '" + common::text::printable(id, 80) + "' for " +
                                               std::string(argument) + ": use 1 to 64 ASCII letters, digits, '-' or '_'",
                                           platform::ErrorKind::Usage});
}

std::filesystem::path dir(const Context& context, const std::string& id) { return context.vornery() / id; }

bool exists(const Context& context, const std::string& id) { return common::perch_files::PerchDir(dir(context, id)).exists(); }

platform::Result<void> existing(const Context& context, const std::string& id) {
    if (exists(context, id)) return {};
    return std::unexpected(
        platform::Error{"no perch '" + id + "' (create it with: vorn setup " + id + ")", platform::ErrorKind::NotFound});
}

// The order matters: the record and the marker need the directory that opening the spool creates,
// and the marker comes last so that it never announces a perch whose record could not be written.
// A failure returns at once and leaves the earlier steps in place.
platform::Result<void> create(const Context& context, const std::string& id, const std::string& mode,
                              common::types::PerchState state, const std::string& session_id) {
    auto base = context.vornery();
    // Opening the spool creates the perch directory and the database.
    if (auto spool = common::spool::open_spool(id, base); !spool) return failed("cannot create spool: ", spool.error());
    const common::perch_files::PerchDir files(base, id);
    auto info = files.record();
    // An existing record that parses is kept as it is, so mode, state and session_id have no
    // effect then. One that does not parse is overwritten.
    if (!common::types::read_info(info)) {
        auto record = common::types::InfoJson::create(id, mode, 0, session_id, state, std::nullopt);
        // Replaces the 0 passed to create just above.
        record.pid = common::types::PidValue::text("BUSY");
        if (auto written = common::types::write_info(info, record); !written) {
            return failed("cannot write record: ", written.error());
        }
    }
    // Replaced rather than truncated in place, so a link planted at the path is never written through.
    if (auto ready = files.mark_ready(); !ready) {
        return failed("cannot write ready marker: ", ready.error());
    }
    return {};
}

std::vector<Entry> all(const Context& context) {
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator listing(context.vornery(), ec);
    // A vornery directory that cannot be opened, for instance because it does not exist yet, gives
    // an empty list rather than an error.
    if (ec) return entries;
    for (const auto& item : listing) {
        auto name = item.path().filename().string();
        if (!item.is_directory(ec) || !common::id_validate::validate_id(name)) continue;
        auto record = common::types::read_info(common::perch_files::PerchDir(item.path()).record());
        // A directory without a readable record is still listed, so an entry here does not imply
        // that exists returns true.
        entries.push_back(Entry{name, record ? std::optional(std::move(*record)) : std::nullopt});
    }
    // Directory iteration has no defined order, so the sort is what makes the listing repeatable.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    return entries;
}

// An unset session and an empty one look the same to the caller.
std::string session_of(const Context& context) { return context.session_id.value_or(""); }

}  // namespace vorn::perch
