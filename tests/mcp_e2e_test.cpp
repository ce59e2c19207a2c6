// vorn-mcp as a host starts it: its own process, JSON-RPC lines on its standard streams. On Windows this is where the
// streams must pass bytes as they are: a request may end in CRLF, a response ends in a bare LF, and UTF-8 bodies
// reach the spool unchanged. The protocol's cases are in src/mcp; the real-client tests are tests/mcp/run.mjs.
#include <string>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/json.hpp"
#include "common/spool.hpp"
#include "vorn_home.hpp"

namespace mcp_e2e::tests {

VORN_CASE(mcp_e2e, the_server_binary_answers_the_handshake_and_stores_a_send) {
    vorn_home::Home home;
    CHECK_EQ(home.run({"setup", "bob"}).status, 0);
    const std::string body = "gr\xC3\xBC\xC3\x9F" "e aus der Ferne";
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\r\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"send","arguments":{"to":"bob","from":"alpha","body":")" +
        body + R"("}}})" "\r\n";
    auto ran = home.run_as(VORN_MCP_BINARY, {}, input);
    CHECK_EQ(ran.status, 0, ran.err);
    CHECK(ran.out.find('\r') == std::string::npos, "responses end in a bare LF: ", ran.out);
    auto first = ran.out.find('\n');
    CHECK(first != std::string::npos && ran.out.back() == '\n', ran.out);
    auto hello = common::json::parse_strict(ran.out.substr(0, first));
    CHECK(hello.has_value(), ran.out);
    CHECK((*hello)["result"]["protocolVersion"] == "2025-06-18", ran.out);
    auto sent = common::json::parse_strict(ran.out.substr(first + 1, ran.out.size() - first - 2));
    CHECK(sent.has_value(), ran.out);
    CHECK((*sent)["id"] == 2 && (*sent)["result"]["structuredContent"]["doorbell"] == "no_listener", ran.out);
    auto rows = common::spool::read_waiting("bob", home.vornery(), false);
    CHECK(rows.has_value() && rows->size() == 1);
    CHECK_EQ((*rows)[0].from_id, std::string("alpha"));
    CHECK_EQ((*rows)[0].body, body);
}

}  // namespace mcp_e2e::tests
