// Strict reading of JSON that comes from outside (perch records, pulse files, wrapper state, hook payloads).
// One rule for all of them: a byte-order mark, a duplicate object key at any depth, trailing text, bad UTF-8,
// a number out of range or any other library failure is a plain "malformed" result, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace common::json {

// Objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

// The whole text as one JSON value. Errors are InvalidData; a duplicate key reads "duplicate field `<key>`".
platform::Result<Json> parse_strict(std::string_view text) noexcept;

// Checked accessors: empty when the value is not an integer of that range (nlohmann's get<> wraps silently).
std::optional<std::int64_t> as_i64(const Json& value) noexcept;
std::optional<std::uint64_t> as_u64(const Json& value) noexcept;
std::optional<std::uint32_t> as_u32(const Json& value) noexcept;
// The string value, or empty for any other type.
std::optional<std::string> as_string(const Json& value);
// The member of an object, or nullptr when the value is no object or lacks it.
const Json* member(const Json& object, std::string_view key) noexcept;

// Serialises (indent < 0: compact). Text that is not valid UTF-8 is an error instead of an exception.
platform::Result<std::string> dump(const Json& value, int indent = -1) noexcept;

}  // namespace common::json
