#include "common/id_validate.hpp"

#include <algorithm>

namespace common::id_validate {

std::expected<void, InvalidId> validate_id(std::string_view id) {
    auto allowed = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    // Every byte of a multi-byte UTF-8 character is >= 0x80, so a byte test rejects all non-ASCII text.
    if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), allowed)) {
        return std::unexpected(InvalidId{std::string(id)});
    }
    return {};
}

}  // namespace common::id_validate
