// The perch record info.json: InfoJson, the kinds of perch and the two-shaped process field.
// Readers treat any failure to read or parse as the absence of a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/platform.hpp"

namespace common::types {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// Lower-case JSON text of a state ("capsule"); parse is exact and case-sensitive.
std::string_view to_string(PerchState state);
std::optional<PerchState> parse_state(std::string_view text);

// Number (a pid) or Text (a status word such as "BUSY"); JSON tells them apart, no tag.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    static PidValue number(std::uint32_t n) { return PidValue{n}; }
    static PidValue text(std::string t) { return PidValue{std::move(t)}; }
    const std::uint32_t* as_number() const { return std::get_if<std::uint32_t>(&value); }
    const std::string* as_text() const { return std::get_if<std::string>(&value); }
    bool operator==(const PidValue&) const = default;
};

struct InfoJson {
    std::string vorn_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;

    // A record started now (started_timestamp), pid as Number, parent_id and agent_id empty.
    static InfoJson create(std::string vorn_id, std::string mode, std::uint32_t pid, std::string session_id,
                           PerchState state, std::optional<std::uint32_t> parent_pid);

    // Compact JSON in field order; empty optionals are left out.
    std::string to_json() const;
    // Object form (any key order, unknown keys ignored, duplicates and missing keys refused) or the nine-element
    // array form. Errors carry the reader's message.
    static platform::Result<InfoJson> parse(std::string_view text);

    bool operator==(const InfoJson&) const = default;
};

// "%Y-%m-%d %H:%M:%S" local time and a zone label: PST at -8 h, PDT at -7 h, PT otherwise.
std::string started_timestamp();

// Reads info.json (UTF-8) and parses it.
platform::Result<InfoJson> read_info(const std::filesystem::path& info_path);
// Serialises (compact form) and replaces the file whole through a temporary sibling, so a concurrent reader or a
// writer killed half-way never leaves a torn record; a link at the path is replaced, never written through.
platform::Result<void> write_info(const std::filesystem::path& info_path, const InfoJson& record);

// The pid of the record in perch_dir/info.json when it is a Number; empty on any failure or for Text.
std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch_dir);

}  // namespace common::types
