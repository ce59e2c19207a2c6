/*
 * Checks the line reader against streams cut at awkward places, and the parser against good and
 * bad messages. lines_of feeds listed chunks to a LineReader and collects what comes out, so each
 * splitting case is a row of chunks, expected lines and a count of overlong ones. The parser's
 * cases are tables too, and each refusal is checked as the response that would be sent: its code,
 * its id and that it can be written.
 */
#include <string>
#include <vector>

#include "check/harness.hpp"
#include "mcp/jsonrpc.hpp"

namespace vorn::mcp::jsonrpc::tests {
namespace {

// A reader over fixed chunks, as a pipe may deliver them.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, std::size_t max, int& too_long) {
    std::size_t next = 0;
    LineReader reader(
        [&](char* buffer, std::size_t size) -> platform::Result<std::size_t> {
            // Zero bytes is the reader's sign that the stream ended, which makes it hand out a
            // last line that has no '\n'.
            if (next == chunks.size()) return std::size_t{0};
            const auto& chunk = chunks[next++];
            // The copy below writes the whole chunk, so a chunk larger than the space offered
            // would run past the reader's buffer.
            CHECK(chunk.size() <= size);
            chunk.copy(buffer, chunk.size());
            return chunk.size();
        },
        max);
    std::vector<std::string> lines;
    std::string line;
    too_long = 0;
    for (;;) {
        auto got = reader.next(line);
        if (got == LineReader::Got::Line) lines.push_back(line);
        else if (got == LineReader::Got::TooLong) ++too_long;
        else break;
    }
    return lines;
}

}  // namespace

VORN_CASE(vorn::mcp::jsonrpc, lines_are_split_whatever_the_chunks_and_an_overlong_one_is_skipped) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        int too_long;
    };
    // Two bytes above the bound of 8 that the loop below passes. Fed as ten, ten, "tail\nnext\n",
    // it is reported once after the first chunk; the second chunk and "tail" are dropped, and
    // "next" is the first line given.
    const std::string ten(10, 'x');
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}, 0},
        {{"a", "b\r\nc", "\n"}, {"ab", "c"}, 0},
        {{"a\n", "last"}, {"a", "last"}, 0},
        {{ten + "\n", "ok\n"}, {"ok"}, 1},               // a whole line above the bound
        {{ten, ten, "tail\nnext\n"}, {"next"}, 1},        // the bound passed before the line ends
        {{ten + ten}, {}, 1},                              // the stream ends inside it
        {{"exactly8\n"}, {"exactly8"}, 0},
    };
    for (const auto& c : cases) {
        int too_long = 0;
        auto lines = lines_of(c.chunks, 8, too_long);
        CHECK(lines == c.lines, "chunks starting " + c.chunks.front());
        CHECK_EQ(too_long, c.too_long, "chunks starting " + c.chunks.front());
    }
}

VORN_CASE(vorn::mcp::jsonrpc, messages_are_classified_and_bad_ones_answered_with_their_code) {
    struct Good {
        const char* line;
        Message::Kind kind;
        const char* method;
    };
    // A response leaves the method at its default, so the last row expects an empty one.
    const Good good[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Message::Kind::Request, "ping"},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"x"}})", Message::Kind::Request, "tools/call"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::Notification, "notifications/initialized"},
        {R"({"jsonrpc":"2.0","id":7,"result":{}})", Message::Kind::Response, ""},
    };
    for (const auto& g : good) {
        auto m = parse(g.line);
        CHECK(m.has_value(), g.line);
        CHECK(m->kind == g.kind, g.line);
        CHECK_EQ(m->method, std::string(g.method), g.line);
    }
    struct Bad {
        const char* line;
        int code;
        Json id;
    };
    // The expected id shows how far parse got: null when the line was refused before a valid id
    // was read, and the sender's own id (3, 4, 6) when the version or method was at fault.
    const Bad bad[] = {
        {"not json", kParseError, nullptr},
        {"{\xC3\xA9}", kParseError, nullptr},  // the reader stops inside a character
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", kParseError, nullptr},  // a duplicate key
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest, nullptr},
        {"42", kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequest, nullptr},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequest, 3},
        {R"({"jsonrpc":"2.0","id":4,"method":5})", kInvalidRequest, 4},
        {R"({"jsonrpc":"2.0","id":6})", kInvalidRequest, 6},
    };
    // Nesting past the bound is refused before it is read (a copy of it would recurse once per level); strings that
    // look like nesting are not counted.
    const std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"x":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}";
    // The message object and its params are two levels, so the count passes 64 at the 63rd bracket
    // and the other 99937 are not looked at.
    auto refused = parse(deep);
    CHECK(!refused.has_value() && refused.error()["error"]["code"] == kInvalidRequest);
    // These 500 brackets sit inside a string, so the nesting counted here is 2.
    const std::string brackets = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":")" + std::string(500, '[') + R"("}})";
    CHECK(parse(brackets).has_value());
    for (const auto& b : bad) {
        auto m = parse(b.line);
        CHECK(!m.has_value(), b.line);
        CHECK_EQ(m.error()["error"]["code"].get<int>(), b.code, b.line);
        CHECK(m.error()["id"] == b.id, b.line);
        CHECK_EQ(m.error()["jsonrpc"].get<std::string>(), std::string("2.0"), b.line);
        // A parse error can quote half a character, as in the row with \xC3\xA9; parse must then
        // use its fixed text, or the response could not be dumped as UTF-8.
        CHECK(common::json::dump(m.error()).has_value(), "the answer can be written: ", b.line);
    }
}

}  // namespace vorn::mcp::jsonrpc::tests
