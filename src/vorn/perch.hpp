// What the command handlers share about perches: validation with a user-facing message, existence, creation,
// and the listing of every perch below vornery.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"

namespace vorn::perch {

// Validates an identifier from outside. The error (kind Usage) reads "invalid perch id '<id>' for <argument>: …",
// where `argument` is the argument as the usage shows it ("<TARGET>", "[FROM]", "--reply-to").
platform::Result<void> valid_id(const std::string& id, std::string_view argument);

using common::context::Context;

// <vornery>/<id>. The context has a home.
std::filesystem::path dir(const Context& context, const std::string& id);
// A perch exists when its directory holds info.json.
bool exists(const Context& context, const std::string& id);
// The error (kind NotFound) when it does not exist: "no perch '<id>' (create it with: vorn setup <id>)".
platform::Result<void> existing(const Context& context, const std::string& id);

// Directory, spool, ready marker, and a record (pid "BUSY") unless one already parses.
platform::Result<void> create(const Context& context, const std::string& id, const std::string& mode,
                              common::types::PerchState state, const std::string& session_id);

struct Entry {
    std::string id;
    std::optional<common::types::InfoJson> record;  // empty when info.json is missing or does not parse
};
// Every directory below vornery whose name is a valid identifier, sorted by name.
std::vector<Entry> all(const Context& context);

// The caller's session (VORN_SESSION_ID) when set, else empty.
std::string session_of(const Context& context);

}  // namespace vorn::perch
