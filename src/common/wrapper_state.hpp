// The record a wrapper leaves for its successor: written atomically, read once and removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace common::wrapper_state {

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;
    bool operator==(const WrapperHandoffState&) const = default;
};

// Reads the file text: an object with each of the three members exactly once, of the right type and range (other
// members are ignored). Anything else, a byte-order mark included, is malformed and gives nothing.
std::optional<WrapperHandoffState> parse(std::string_view text);

// The pretty file text: three members in order, two-blank indent, no trailing line feed.
std::string render(const WrapperHandoffState& state);

// Writes <target with extension "json.tmp"> and renames it over the target (platform::write_file_atomic with that
// temporary: flushed first, a link at either path replaced, not written through); returns the first error, and
// then leaves no temporary behind.
platform::Result<void> write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state);

// The record, removing the file whenever it could be read; a malformed file is removed and gives nothing.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& target);

}  // namespace common::wrapper_state
