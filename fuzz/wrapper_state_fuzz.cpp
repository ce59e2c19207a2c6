// The wrapper state reader on arbitrary bytes: it must give a state or nothing, never crash or throw, and a state
// it accepts must survive render and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/wrapper_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = common::wrapper_state::parse(text);
    if (!state) return 0;
    auto again = common::wrapper_state::parse(common::wrapper_state::render(*state));
    if (!again || *again != *state) std::abort();
    return 0;
}
