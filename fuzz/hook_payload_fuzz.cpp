// The hook payload readers on arbitrary bytes: never a crash or an exception, the text fields they return are
// valid UTF-8 (they end up in paths' neighbourhood and in the JSON we print), and the reader for oversized
// payloads reads every payload the whole reader takes with the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/platform.hpp"
#include "vorn/hook_payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto top = vorn::hook_payload::parse_top_level(text);
    if (top) {
        for (const auto* field : {&top->session_id, &top->hook_event_name, &top->prompt, &top->agent_id}) {
            if (*field && !platform::is_valid_utf8(**field)) std::abort();
        }
    }
    auto payload = vorn::hook_payload::parse(text);
    if (!payload) return 0;
    for (const auto* field : {&payload->session_id, &payload->hook_event_name, &payload->prompt, &payload->agent_id}) {
        if (*field && !platform::is_valid_utf8(**field)) std::abort();
    }
    if (!top || top->session_id != payload->session_id || top->hook_event_name != payload->hook_event_name ||
        top->agent_id != payload->agent_id || top->stop_hook_active != payload->stop_hook_active) {
        std::abort();
    }
    return 0;
}
