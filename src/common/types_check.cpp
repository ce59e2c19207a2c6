/*
 * Sends one record through to_json and back through parse, so that PerchState::Capsule is written
 * as the lowercase word "capsule" and read back as the same state.
 */
#include "common/types.hpp"

#include "check/harness.hpp"

namespace common::types::tests {

VORN_CASE(common::types, perch_state_capsule_roundtrips_as_lowercase) {
    auto record = InfoJson::create("alpha", "capsule", 42, "sid", PerchState::Capsule, std::nullopt);
    auto text = record.to_json();
    CHECK(text.find("\"state\":\"capsule\"") != std::string::npos, text);
    auto back = InfoJson::parse(text);
    CHECK(back.has_value(), back.error().message);
    CHECK(back->state == PerchState::Capsule);
}

}  // namespace common::types::tests
