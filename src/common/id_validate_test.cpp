/*
 * Runs validate_id over a table of texts, each with the verdict expected for it.
 */
#include "common/id_validate.hpp"

#include "check/harness.hpp"

namespace common::id_validate::tests {

VORN_CASE(common::id_validate, length_and_alphabet_table) {
    using namespace std::string_literals;
    // The first two rows sit on either side of the length limit; the bytes from 0x80 up stand for
    // valid and invalid UTF-8 alike, both refused.
    const std::pair<std::string, bool> rows[] = {
        {std::string(64, 'a'), true},  {std::string(65, 'a'), false}, {"abcdefgh", true},
        {"caf\xc3\xa9", false},        {"a\0b"s, false},              {"-", true},
        {"_x_", true},                 {"a\tb", false},               {"a\xff", false},
    };
    for (const auto& [id, ok] : rows) CHECK(validate_id(id).has_value() == ok, check::show(id), " size ", id.size());
}

}  // namespace common::id_validate::tests
