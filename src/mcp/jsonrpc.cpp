/*
 * Cuts a byte stream into lines, turns a line into a checked message and builds the JSON objects
 * that go back. LineReader keeps unread bytes between calls, so one call may give a line already
 * buffered while another reads several times. parse keeps no state: it checks the nesting, then
 * the JSON, then the id, and only then the rest, so that later refusals can carry the sender's id.
 * Its failures are whole error responses, ready to send.
 */
#include "mcp/jsonrpc.hpp"

#include <algorithm>
#include <utility>

namespace vorn::mcp::jsonrpc {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<Json> refuse(const Json& id, int code, std::string message) {
    return std::unexpected(error(id, code, std::move(message)));
}

// 1 and "a" pass; null and 1.5 do not, so a request that spells out a null id is refused rather
// than taken for a notification.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace


LineReader::LineReader(Read read, std::size_t max_line) : read_(std::move(read)), max_(max_line) {}

LineReader::Got LineReader::next(std::string& line) {
    for (;;) {
        auto newline = buffer_.find('\n', start_);
        if (newline != std::string::npos) {
            if (skipping_) {
                skipping_ = false;
                start_ = newline + 1;
                continue;
            }
            // The length leaves out the '\n' but counts a '\r' before it. With a bound of 8,
            // "exactly8" passes because 8 > 8 is false. The line's end is already in the buffer,
            // so nothing is left to skip.
            if (newline - start_ > max_) {
                start_ = newline + 1;
                return Got::TooLong;
            }
            line.assign(buffer_, start_, newline - start_);
            start_ = newline + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Got::Line;
        }
        // No whole line in the buffer: drop what was consumed, and what is skipped.
        buffer_.erase(0, skipping_ ? buffer_.size() : start_);
        start_ = 0;
        if (!skipping_ && buffer_.size() > max_) {
            // The end of this line has not arrived. skipping_ makes later calls throw bytes away
            // up to the next '\n', so the line is reported once however many reads it spans.
            buffer_.clear();
            skipping_ = true;
            return Got::TooLong;
        }
        if (ended_) {
            if (buffer_.empty() || skipping_) return Got::End;
            if (buffer_.size() > max_) {
                buffer_.clear();
                return Got::TooLong;
            }
            line = std::move(buffer_);
            buffer_.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Got::Line;
        }
        auto old = buffer_.size();
        // At this point at most max_ bytes are kept, so the buffer never grows past max_ +
        // kReadChunk.
        buffer_.resize(old + kReadChunk);
        auto got = read_(buffer_.data() + old, kReadChunk);
        // Cut back to the bytes that really came; after a failed read that is what was there
        // before.
        buffer_.resize(old + (got ? *got : 0));
        if (!got) return Got::Failed;
        if (*got == 0) ended_ = true;
    }
}

namespace {

// How deep arrays and objects nest in the text, strings skipped; past `limit` the count stops.
std::size_t nesting(std::string_view text, std::size_t limit) {
    // A quote behind a backslash does not end a string, hence `escaped`. "[[]]" gives 2, and with
    // a limit of 64 the scan stops at the 65th open level. A closer with nothing open is ignored,
    // so depth cannot wrap below zero.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::expected<Message, Json> parse(std::string_view line) {
    // A value nested thousands deep is read fine but copied and destroyed by recursion: refused before it is
    // read, however well formed.
    if (nesting(line, kMaxDepth) > kMaxDepth) {
        return refuse(nullptr, kInvalidRequest,
                      "Invalid Request: nested more than " + std::to_string(kMaxDepth) + " levels deep");
    }
    auto parsed = common::json::parse_strict(line);
    if (!parsed) {
        // The reader's message quotes the bytes where it stopped, which may be half a character.
        const auto& why = parsed.error().message;
        return refuse(nullptr, kParseError,
                      platform::is_valid_utf8(why) ? "Parse error: " + why : "Parse error: the line is not UTF-8 JSON");
    }
    const Json& j = *parsed;
    if (j.is_array()) return refuse(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
    if (!j.is_object()) return refuse(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
    Message m;
    const Json* id = common::json::member(j, "id");
    if (id != nullptr && !valid_id(*id)) {
        return refuse(nullptr, kInvalidRequest, "Invalid Request: an id is a string or an integer");
    }
    // From here on the id is known to be valid or absent, so refusals below name it, or null when
    // there was none.
    const Json reply_id = id != nullptr ? *id : Json(nullptr);
    const Json* version = common::json::member(j, "jsonrpc");
    if (version == nullptr || *version != "2.0") {
        return refuse(reply_id, kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    }
    const Json* method = common::json::member(j, "method");
    if (method == nullptr) {
        // Only a message without a method can be a response; one with both a method and a result
        // is treated as a request or notification.
        if (id != nullptr && (j.contains("result") || j.contains("error"))) {
            m.kind = Message::Kind::Response;
            m.id = *id;
            return m;
        }
        return refuse(reply_id, kInvalidRequest, "Invalid Request: no method");
    }
    if (!method->is_string()) return refuse(reply_id, kInvalidRequest, "Invalid Request: the method is not a string");
    m.method = method->get<std::string>();
    // Params of the wrong shape are the method's to refuse (invalid params), not the envelope's.
    if (const Json* params = common::json::member(j, "params")) m.params = *params;
    m.kind = id != nullptr ? Message::Kind::Request : Message::Kind::Notification;
    if (id != nullptr) m.id = *id;
    return m;
}

Json result(const Json& id, Json value) {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["id"] = id;
    j["result"] = std::move(value);
    return j;
}

Json error(const Json& id, int code, std::string message) {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["id"] = id;
    j["error"] = Json{{"code", code}, {"message", std::move(message)}};
    return j;
}

Json notification(std::string method, Json params) {
    Json j = Json::object();
    j["jsonrpc"] = "2.0";
    j["method"] = std::move(method);
    j["params"] = std::move(params);
    return j;
}

}  // namespace vorn::mcp::jsonrpc
