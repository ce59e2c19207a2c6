// The perch record reader on arbitrary bytes: it must give a record or an error, never crash or throw, and a
// record it accepts must survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = common::types::InfoJson::parse(text);
    if (!record) return 0;
    auto again = common::types::InfoJson::parse(record->to_json());
    if (!again || *again != *record) std::abort();
    return 0;
}
