/*
 * Checks validate_id against plain ids and against text with separators, quotes, shell characters
 * and control bytes.
 */
#include "common/id_validate.hpp"

#include "check/harness.hpp"

namespace common::id_validate::tests {

VORN_CASE(common::id_validate, accepts_reasonable_ids) {
    for (const char* id : {"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9"}) {
        CHECK(validate_id(id).has_value(), "should accept ", id);
    }
}

VORN_CASE(common::id_validate, rejects_hostile_ids) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of "a\0b"; as a plain C string it would end at the NUL
    // and pass as "a".
    for (const std::string& id : {""s, "../x"s, "a/b"s, "a\\b"s, "a b"s, "a;b"s, "a|b"s, "a&b"s, "a$b"s, "a`b"s,
                                  "a\"b"s, "a'b"s, "a.b"s, "a\nb"s, "a\0b"s}) {
        auto result = validate_id(id);
        CHECK(!result.has_value(), "should reject ", check::show(id));
        CHECK(result.error().id == id, "the rejection carries the text unchanged");
    }
    // One byte past the longest accepted length.
    CHECK(!validate_id(std::string(65, 'a')).has_value(), "65 chars should fail");
}

}  // namespace common::id_validate::tests
