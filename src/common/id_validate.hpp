// The allow-list for perch identifiers that come from outside: 1 to 64 bytes of ASCII letters, digits, '-', '_'.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common::id_validate {

// The rejected text, unchanged; callers word the message.
struct InvalidId {
    std::string id;
};

std::expected<void, InvalidId> validate_id(std::string_view id);

}  // namespace common::id_validate
