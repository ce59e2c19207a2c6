// The hook payload reader on arbitrary bytes: never a crash or an exception, and the text fields it returns are
// valid UTF-8 (they end up in paths' neighbourhood and in the JSON we print).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/platform.hpp"
#include "vorn/hook_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto payload = vorn::hook_payload::parse(text);
    if (!payload) return 0;
    for (const auto* field : {&payload->session_id, &payload->hook_event_name, &payload->prompt, &payload->agent_id}) {
        if (*field && !platform::is_valid_utf8(**field)) std::abort();
    }
    return 0;
}
