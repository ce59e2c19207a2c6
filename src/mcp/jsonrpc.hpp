// JSON-RPC 2.0 as MCP's stdio transport carries it: one message per line of UTF-8, no line breaks inside a message.
// A line is read whole up to a bound; a longer one is answered once and skipped to its end, so a client that
// floods one line cannot make the server hold it in memory, and the next line is served as usual.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/platform.hpp"

namespace vorn::mcp::jsonrpc {

using Json = common::json::Json;

// The longest line read: far above any request a host sends (a message body is bounded well below it).
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;
// The deepest nesting of arrays and objects a message may have; MCP's messages need a handful of levels.
inline constexpr std::size_t kMaxDepth = 64;

enum Code : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
};

// Splits a byte stream into lines. Not thread-safe; one reader.
class LineReader {
public:
    // Reads at most `size` bytes into the buffer; 0 at the end of the stream.
    using Read = std::function<platform::Result<std::size_t>(char* buffer, std::size_t size)>;

    explicit LineReader(Read read, std::size_t max_line = kMaxLine);

    enum class Got {
        Line,     // `line` holds the next line, without its '\n' (and a '\r' before it)
        TooLong,  // a line passed max_line; what is left of it is skipped before the next read
        End,      // the stream ended (a last line without '\n' is given as a Line first)
        Failed,   // the stream could not be read
    };
    Got next(std::string& line);

private:
    Read read_;
    std::size_t max_;
    std::string buffer_;
    std::size_t start_ = 0;     // where the unread part of buffer_ begins
    bool skipping_ = false;     // inside a line that was too long
    bool ended_ = false;
};

struct Message {
    enum class Kind { Request, Notification, Response } kind = Kind::Request;
    Json id;             // requests and responses: a string or an integer
    std::string method;  // requests and notifications
    Json params;         // as sent (null when absent); MCP's methods take an object
};

// One line as a message, or the error response to send instead (id null when no valid id could be read). A batch
// (a JSON array) is refused: MCP's current revisions have none.
std::expected<Message, Json> parse(std::string_view line);

Json result(const Json& id, Json value);
Json error(const Json& id, int code, std::string message);
Json notification(std::string method, Json params);

}  // namespace vorn::mcp::jsonrpc
