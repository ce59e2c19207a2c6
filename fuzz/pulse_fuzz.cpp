// The pulse file and firing journal readers on arbitrary bytes: a result or an error, never a crash or an
// exception; what they accept renders, and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/pulse_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace vorn::pulse_store;

    if (auto parsed = parse(text)) {
        auto rendered = render(parsed->entries);
        if (!rendered) std::abort();  // parsed strings are UTF-8, so they always render
        auto again = parse(*rendered);
        if (!again || again->skipped != 0 || again->entries != parsed->entries) std::abort();
        if (render(again->entries).value_or("") != *rendered) std::abort();
    }

    if (auto journal = parse_journal(text)) {
        auto rendered = render_journal(*journal);
        if (!rendered) std::abort();
        auto again = parse_journal(*rendered);
        if (!again || *again != *journal) std::abort();
    }
    return 0;
}
