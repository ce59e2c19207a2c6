// Claiming a perch and marking who listens on it: the record names the listening process while it listens, so
// `list` shows it and `stop` can prove it is the perch's; releasing writes "BUSY" back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"

namespace vorn::ops {

using common::context::Context;

struct NewPerch {
    std::string id;
    std::string mode;
    common::types::PerchState state = common::types::PerchState::Listener;
    std::string session_id;
};

// Creates the perch (directory, spool, record with pid "BUSY", ready marker); an existing record is kept. Gives the
// perch's directory.
platform::Result<std::filesystem::path> claim_perch(const Context& context, const NewPerch& perch);

struct ListenerRecord {
    std::optional<std::string> session_id;           // rebinds the perch to this session
    std::optional<common::types::PerchState> state;  // live and psyche listeners say so
    bool mark_ready = false;
};

// Writes this process's pid into the perch's record (and what `update` asks for); gives the record as written.
platform::Result<common::types::InfoJson> record_listener(const Context& context, const std::string& id,
                                                          const ListenerRecord& update);
// Writes "BUSY" back, for a listener that could not start after recording itself: into the record it wrote, or
// without one into the record as it now is.
void release_record(const Context& context, const std::string& id,
                    std::optional<common::types::InfoJson> written = std::nullopt);

// The perches of the caller's host session (VORN_SESSION_ID), in natural order. An error when no session is known.
platform::Result<std::vector<std::string>> perches_of_caller(const Context& context);

}  // namespace vorn::ops
