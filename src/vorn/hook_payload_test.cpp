// The reader for oversized payloads keeps what the whole reader would give at the top level and refuses what it
// would refuse there; only nested duplicate keys, which it never keeps, pass it.
#include "check/harness.hpp"
#include "vorn/hook_payload.hpp"

namespace vorn::hook_payload::tests {

VORN_CASE(vorn::hook_payload, the_top_level_reader_keeps_the_fields_and_refuses_what_is_no_payload) {
    auto read = parse_top_level(R"({"tool_response":{"stdout":"a\"b","nested":{"session_id":"inner"}},)"
                                R"("session_id":"s1","hook_event_name":"PostToolUse","agent_id":"a1",)"
                                R"("stop_hook_active":true,"tool_use_id":7,"extra":[1,{"x":null}]})");
    CHECK(read.has_value());
    CHECK(read->session_id == std::optional<std::string>("s1"));
    CHECK(read->hook_event_name == std::optional<std::string>("PostToolUse"));
    CHECK(read->agent_id == std::optional<std::string>("a1"));
    CHECK(read->stop_hook_active == std::optional<bool>(true));
    CHECK(!read->tool_name.has_value());

    const char* refused[] = {
        "", "5", R"("text")", "[]", R"([{"session_id":"s"}])", R"({"session_id":"s")", R"({"session_id":"s"} x)",
        R"({"session_id":"s","session_id":"t"})", "\xEF\xBB\xBF{\"session_id\":\"s\"}", "{\"session_id\":\"\xFF\"}",
    };
    for (const char* text : refused) CHECK(!parse_top_level(text).has_value(), check::show(std::string(text)));

    // A nested duplicate is dropped with its value; the whole reader refuses it.
    const char* nested = R"({"session_id":"s","tool_input":{"a":1,"a":2}})";
    CHECK(parse_top_level(nested).has_value() && !parse(nested).has_value());
}

}  // namespace vorn::hook_payload::tests
