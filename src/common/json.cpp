/*
 * Wraps nlohmann's parser, number access and serialiser so that failures come back as values.
 * parse_strict follows the parser's events to find duplicate keys, which the library accepts by
 * itself, while the number accessors test type and range before they convert.
 */
#include "common/json.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace common::json {
namespace {

std::unexpected<platform::Error> malformed(std::string why) {
    return std::unexpected(platform::Error{std::move(why), platform::ErrorKind::InvalidData});
}

}  // namespace

platform::Result<Json> parse_strict(std::string_view text) noexcept {
    // The library skips a UTF-8 byte-order mark silently; none of our formats allows one.
    if (text.starts_with("\xEF\xBB\xBF")) return malformed("malformed JSON: byte-order mark");
    // The function is noexcept, so an exception leaving it would end the program.
    try {
        // One set of keys for each object still open, innermost last. In {"a":{"a":1}} the two
        // keys land in different sets and are fine; in {"a":1,"a":2} the second insert fails.
        std::vector<std::set<std::string>> open_objects;
        std::optional<std::string> duplicate;  // "" is a key like any other
        Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
            switch (event) {
                case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
                case Json::parse_event_t::object_end:
                    if (!open_objects.empty()) open_objects.pop_back();
                    break;
                case Json::parse_event_t::key:
                    // Only the first duplicate is remembered and parsing goes on, so a syntax
                    // error further along is reported in its place.
                    if (!open_objects.empty() && !duplicate) {
                        const auto& key = parsed.get_ref<const std::string&>();
                        if (!open_objects.back().insert(key).second) duplicate = key;
                    }
                    break;
                default: break;
            }
            // Returning false would make the library drop the value from the result.
            return true;
        };
        Json doc = Json::parse(text, watch);
        if (duplicate) return malformed("duplicate field `" + *duplicate + "`");
        return doc;
    } catch (const std::exception& e) {
        return malformed(e.what());
    }
}

std::optional<std::int64_t> as_i64(const Json& value) noexcept {
    // Must come first: is_number_integer also holds for unsigned values, and converting
    // 9223372036854775808 directly would wrap to a negative number.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const Json& value) noexcept {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Reached by integers in signed storage: 5 is converted, -1 gives an empty result.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const Json& value) noexcept {
    auto n = as_u64(value);
    // 4294967295 is the last value accepted; 4294967296 gives an empty result.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> as_string(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get_ref<const std::string&>();
}

// Searches the members one by one. The pointer leads into `object`, so it must not be used after
// that value is changed or destroyed.
const Json* member(const Json& object, std::string_view key) noexcept {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == key) return &it.value();
    }
    return nullptr;
}

platform::Result<std::string> dump(const Json& value, int indent) noexcept {
    try {
        return value.dump(indent);
    } catch (const std::exception& e) {
        return malformed(e.what());
    }
}

}  // namespace common::json
