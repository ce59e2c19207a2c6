/*
 * Turns the JSON object that a host writes to a hook's standard input into a HookPayload, and
 * tells from the result which host is calling. Input size picks the reader: a small text is parsed
 * into a whole document, while a larger one is streamed through a SAX handler that builds a small
 * object holding just the wanted scalars. Both routes end in from_object, so the rules for a field
 * are the same on either. The host check needs nothing but the finished payload, and relies on a
 * null transcript path staying distinct from an absent one.
 */
#include "vorn/hook_payload.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "common/json.hpp"
#include "common/trace.hpp"
#include "platform/platform.hpp"

namespace vorn::hook_payload {
namespace {

using common::json::Json;

std::optional<std::string> text_field(const Json& doc, std::string_view key) {
    const Json* value = common::json::member(doc, key);
    return value != nullptr ? common::json::as_string(*value) : std::nullopt;
}

// The members a payload is read for; a large payload keeps no other.
constexpr std::string_view kFields[] = {"session_id", "transcript_path", "cwd", "hook_event_name", "source", "prompt",
                                        "tool_name", "notification_type", "stop_hook_active", "agent_id", "agent_type",
                                        "reason", "turn_id"};

// Keeps the top-level scalar members of one JSON object that a payload is read for; everything else is parsed and
// dropped.
class TopLevel : public nlohmann::json_sax<Json> {
public:
    Json kept = Json::object();
    bool duplicate = false;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t) override { return scalar(Json::array()); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Json::array()); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Json::array()); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t&) override { return scalar(Json::array()); }
    bool start_object(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            // Top-level names are all remembered, wanted or not, so a repeated unknown key is
            // refused too. Returning false stops the parse at once.
            if (!keys_.insert(name).second) {
                duplicate = true;
                return false;
            }
            // Moved only after the insert above has copied the name into the set.
            key_ = std::move(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    template <class V>
    bool scalar(V&& value) {
        if (depth_ == 0) return false;  // the payload itself must be an object
        // An empty array stands for a kind no field takes (null is kept: it says something of its own).
        if (depth_ == 1 && std::find(std::begin(kFields), std::end(kFields), key_) != std::end(kFields)) {
            kept[key_] = std::forward<V>(value);
        }
        return true;
    }
    // A wanted field whose value is an object or array is never written to `kept`, so it reads as
    // absent.
    bool open(bool object) {
        if (depth_ == 0 && !object) return false;  // the payload itself must be an object
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // Open objects and arrays: 0 before the payload starts, 1 directly inside it. In {"a":{"b":1}}
    // the 1 arrives at depth 2 and is dropped.
    int depth_ = 0;
    // The latest top-level key. Nested keys leave it alone, and a scalar at depth 1 is always its
    // value.
    std::string key_;
    std::set<std::string> keys_;
};

HookPayload from_object(const Json* doc);

}  // namespace

std::optional<HookPayload> parse(std::string_view text) {
    auto doc = common::json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return from_object(&*doc);
}

std::optional<HookPayload> parse_top_level(std::string_view text) {
    // nlohmann's parser skips a leading byte-order mark, so it has to be caught before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // as strict reading refuses it
    TopLevel sax;
    try {
        // sax_parse returns false when a callback does, and also for text left after the object.
        if (!Json::sax_parse(text, &sax) || sax.duplicate) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return from_object(&sax.kept);
}

namespace {

HookPayload from_object(const Json* object) {
    const Json& doc = *object;
    HookPayload p;
    p.session_id = text_field(doc, "session_id");
    p.transcript_path = text_field(doc, "transcript_path");
    p.cwd = text_field(doc, "cwd");
    p.hook_event_name = text_field(doc, "hook_event_name");
    p.source = text_field(doc, "source");
    p.prompt = text_field(doc, "prompt");
    p.tool_name = text_field(doc, "tool_name");
    p.notification_type = text_field(doc, "notification_type");
    // Only a real boolean is taken; the string "true" leaves the field empty, which differs from
    // false.
    if (const Json* active = common::json::member(doc, "stop_hook_active"); active != nullptr && active->is_boolean()) {
        p.stop_hook_active = active->get<bool>();
    }
    p.agent_id = text_field(doc, "agent_id");
    p.agent_type = text_field(doc, "agent_type");
    p.reason = text_field(doc, "reason");
    p.turn_id = text_field(doc, "turn_id");
    // The text field is empty both for null and for a missing member, so null needs its own flag,
    // which host_of reads.
    const Json* transcript = common::json::member(doc, "transcript_path");
    p.transcript_path_null = transcript != nullptr && transcript->is_null();
    return p;
}

}  // namespace

Host host_of(const HookPayload& payload) {
    if (payload.turn_id || payload.transcript_path_null) return Host::Codex;
    if (payload.transcript_path) {
        // The last path component, whichever separator the host's system uses.
        std::string_view path = *payload.transcript_path;
        if (auto slash = path.find_last_of("/\\"); slash != std::string_view::npos) path.remove_prefix(slash + 1);
        if (path.starts_with("rollout-")) return Host::Codex;
    }
    return Host::ClaudeCode;
}

std::optional<HookPayload> read_from_stdin(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto limit = kReadLimit;
    if (deadline) {
        // Rounded up, so a remaining 0.4 ms counts as 1 ms, not 0. A deadline 300 ms away gives
        // 300, one 5 s away stays at 2000.
        limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
        // A deadline already passed gives zero or a negative span; the read still gets 1 ms.
        limit = std::max(limit, std::chrono::milliseconds(1));
    }
    auto input = platform::read_stdin_bounded(kMaxToolPayloadBytes, limit);
    if (!input) {
        if (common::trace::enabled()) platform::err_line("vorn hook: no payload: " + input.error().message);
        return std::nullopt;
    }
    auto payload = input->size() <= kMaxPayloadBytes ? parse(*input) : parse_top_level(*input);
    if (!payload && common::trace::enabled()) platform::err_line("vorn hook: the payload is not one JSON object");
    return payload;
}

}  // namespace vorn::hook_payload
