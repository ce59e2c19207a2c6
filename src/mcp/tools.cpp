/*
 * Describes the tools an MCP client can call and carries them out. One JSON text holds the
 * schemas; it is what clients are shown and also what arguments are checked against before a
 * handler runs, so handlers read required arguments without looking again. A handler turns the
 * call into an ops function or a request to the shared claims, and builds a result with a
 * structured part and a text. Mistakes the model can mend come back as a result marked as an
 * error. No result means that nothing is left to send: inbox has already responded by itself, and
 * a cancelled wait gets no response.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/types.hpp"
#include "ops/alarm.hpp"
#include "ops/list.hpp"
#include "ops/mail.hpp"
#include "ops/send.hpp"
#include "platform/platform.hpp"
#include "vorn/hook_context.hpp"
#include "vorn/status.hpp"

namespace vorn::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// How long inbox waits for a perch's spool; the mail of a perch it cannot read stays waiting.
constexpr std::chrono::seconds kInboxBudget{5};
// How often a long wait reports progress to a caller that asked for it.
constexpr std::chrono::seconds kProgressEvery{5};

// Parsed once, on the first call, and shared after that. `misfit` relies on the form of the input
// schemas: each property has a single type name, and that is string, boolean or integer. A new
// tool needs an entry here and a line of its own in `Tools::run`. Limits written here, such as 600
// for `timeout_seconds`, are only shown to the client; the handler has to check them.
const Json& schemas() {
    static const Json tools = Json::parse(R"json([
{"name": "claim",
 "description": "Take a vorn perch (a mailbox) for this agent, creating it when it does not exist. Call it once before inbox or wait. Other agents send to the perch's name.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["perch"], "properties": {
   "perch": {"type": "string", "description": "the perch's name: letters, digits, '-' and '_'"},
   "session_id": {"type": "string", "description": "the host's session id; used only when the host did not tell the server"},
   "mode": {"type": "string", "description": "a word kept in the perch's record for people who list perches"}}},
 "outputSchema": {"type": "object", "required": ["perch", "created", "session_id", "waiting"], "properties": {
   "perch": {"type": "string"}, "created": {"type": "boolean"}, "session_id": {"type": ["string", "null"]},
   "waiting": {"type": "integer"}}}},
{"name": "send",
 "description": "Send a message to another agent's perch. It is stored at once and its reader is woken.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["to", "body"], "properties": {
   "to": {"type": "string", "description": "the target perch; a perch on another machine as NAME@MACHINE"},
   "body": {"type": "string", "description": "the message text"},
   "from": {"type": "string", "description": "the perch replies go to; default: the perch this agent claimed, when it claimed one"},
   "deferred": {"type": "boolean", "description": "store without waking; the target's host shows it at its next prompt or tool call"}}},
 "outputSchema": {"type": "object", "required": ["to", "from", "deferred", "doorbell"], "properties": {
   "to": {"type": "string"}, "from": {"type": ["string", "null"]}, "deferred": {"type": "boolean"},
   "doorbell": {"type": "string", "enum": ["woken", "unverified", "no_listener", "failed", "not_rung", "queued", "no_bridge"]}}}},
{"name": "inbox",
 "description": "Read the messages waiting for your claimed perch (or all of them). Each message is shown once.",
 "inputSchema": {"type": "object", "additionalProperties": false, "properties": {
   "perch": {"type": "string", "description": "one claimed perch; default: every perch this agent claimed"}}},
 "outputSchema": {"type": "object", "required": ["messages", "more_waiting", "framed"], "properties": {
   "framed": {"type": "string", "description": "the same mail as one text, each message in its incoming-message frame"},
   "messages": {"type": "array", "items": {"type": "object", "required": ["perch", "id", "from", "body"], "properties": {
     "perch": {"type": "string"}, "id": {"type": "integer"}, "from": {"type": ["string", "null"]},
     "body": {"type": "string"}, "saved_to": {"type": "string"}}}},
   "more_waiting": {"type": "integer"}}}},
{"name": "wait",
 "description": "Block until mail waits for your claimed perch (or any of them), then say how many messages from whom; call inbox to read them. Reads nothing itself.",
 "inputSchema": {"type": "object", "additionalProperties": false, "properties": {
   "perch": {"type": "string", "description": "one claimed perch; default: every perch this agent claimed"},
   "timeout_seconds": {"type": "integer", "minimum": 0, "maximum": 600, "description": "how long to wait at most (default 45)"}}},
 "outputSchema": {"type": "object", "required": ["waiting", "senders", "timed_out"], "properties": {
   "waiting": {"type": "integer"}, "senders": {"type": "array", "items": {"type": "string"}},
   "timed_out": {"type": "boolean"}}}},
{"name": "list",
 "description": "List the perches on this machine: who listens, how much mail waits.",
 "inputSchema": {"type": "object", "additionalProperties": false, "properties": {
   "online_only": {"type": "boolean", "description": "only perches whose listener answers"}}},
 "outputSchema": {"type": "object", "required": ["perches"], "properties": {
   "perches": {"type": "array", "items": {"type": "object", "required": ["id", "online"], "properties": {
     "id": {"type": "string"}, "state": {"type": ["string", "null"]}, "mode": {"type": ["string", "null"]},
     "online": {"type": "boolean"},
     "waiting": {"type": ["integer", "null"]}, "deferred": {"type": ["integer", "null"]},
     "session_id": {"type": ["string", "null"]}}}}}}},
{"name": "alarm",
 "description": "Set a one-shot reminder: at the given time its body arrives in the perch's mail as a message from the perch itself.",
 "inputSchema": {"type": "object", "additionalProperties": false, "required": ["perch", "when", "body"], "properties": {
   "perch": {"type": "string", "description": "the perch that gets the reminder"},
   "when": {"type": "string", "description": "+30m, +2h or +1h30m from now; an RFC 3339 time such as 2026-03-29T15:30:00Z; or a local time 2026-03-29T15:30:00"},
   "body": {"type": "string", "description": "the reminder's text"}}},
 "outputSchema": {"type": "object", "required": ["perch", "due", "body"], "properties": {
   "perch": {"type": "string"}, "due": {"type": "string", "description": "RFC 3339, UTC"}, "body": {"type": "string"}}}}
])json");
    return tools;
}

// The pointer leads into the static schemas, so it stays valid as long as the program runs. Null
// means that there is no such tool.
const Json* schema_of(std::string_view name) {
    for (const auto& tool : schemas()) {
        if (tool["name"] == name) return &tool;
    }
    return nullptr;
}

ToolResult refused(std::string sentence) {
    ToolResult r;
    r.text = std::move(sentence);
    r.is_error = true;
    return r;
}

// The arguments checked against the tool's input schema, as far as this server's schemas go: known names only,
// the required ones present, each of its type. Empty when they fit; otherwise the sentence for the model.
std::optional<std::string> misfit(const Json& schema, const Json& arguments) {
    // Given arguments are checked before missing ones, so an unknown name is reported first. For
    // example, send with `to`, `body` and `cc` is refused for 'cc', and send with only `to` is
    // refused for the missing 'body'.
    const Json& input = schema["inputSchema"];
    const Json& properties = input["properties"];
    for (const auto& [key, value] : arguments.items()) {
        if (!properties.contains(key)) {
            return "'" + std::string(schema["name"]) + "' takes no argument '" + key + "'; it takes " +
                   [&] {
                       std::string names;
                       for (const auto& [k, _] : properties.items()) names += (names.empty() ? "" : ", ") + k;
                       return names;
                   }() + ".";
        }
        const std::string type = properties[key]["type"];
        // A null does not count as absent: `{"perch": null}` is no string and is refused, even
        // where the argument is optional. An integer must be written as one, so 5.0 does not fit.
        bool fits = type == "string"    ? value.is_string()
                    : type == "boolean" ? value.is_boolean()
                    : type == "integer" ? value.is_number_integer()
                                        : true;
        if (!fits) return "The argument '" + key + "' must be a " + type + ".";
    }
    if (input.contains("required")) {
        for (const auto& key : input["required"]) {
            if (!arguments.contains(key.get<std::string>())) {
                return "'" + std::string(schema["name"]) + "' needs the argument '" + key.get<std::string>() + "'.";
            }
        }
    }
    return std::nullopt;
}

// Call it only after `misfit` has passed the arguments, because `get` throws on a value that is no
// string. Handlers dereference the result directly for required keys. An empty string that was
// given is returned as such, not as absent.
std::optional<std::string> text_arg(const Json& arguments, const char* key) {
    auto it = arguments.find(key);
    if (it == arguments.end()) return std::nullopt;
    return it->get<std::string>();
}

// Inside the program an empty string means "none"; the output schemas say null for that.
Json or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

std::optional<std::string> body_misfit(const std::string& body) {
    // Counts bytes, not characters, so text beyond ASCII reaches the limit sooner. A body of
    // exactly `kMaxBody` bytes passes.
    if (body.size() > kMaxBody) {
        return "The body has " + std::to_string(body.size()) + " bytes, more than the " + std::to_string(kMaxBody) +
               " a message may have; send it in parts.";
    }
    return std::nullopt;
}

// Epoch seconds as "2026-03-29T15:30:00Z" (the proleptic Gregorian calendar, from the days since the epoch).
std::string utc_text(std::int64_t epoch) {
    // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
    // this gives day -1 and second 86399, which is 1969-12-31T23:59:59Z.
    std::int64_t days = epoch >= 0 ? epoch / 86400 : (epoch - 86399) / 86400;
    std::int64_t secs = epoch - days * 86400;
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years that begin in March the leap day is
    // the last day of its year, so the month lengths before it never shift. For 2026-03-29, day
    // 20541 becomes 740009.
    days += 719468;
    // An era is 400 years, or 146097 days, after which the calendar repeats. 740009 lies in era 5
    // and leaves day 9524 within it.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // Takes out the leap days before dividing by 365: 9524 less 6 is 9518, which gives year 26 of
    // the era.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // The day within the March-based year, from 0: 9524 - (9490 + 6 - 0) = 28.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The months from March on run in groups of five with 153 days, which lets one division find
    // the month. Day 28 gives month 0, March, and the next line gives day 29.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Maps 0 to 9 to March to December, and 10 and 11 to January and February. Those two already
    // belong to the next calendar year, hence the 1 added to the year below.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return text;
}

// These words are the `enum` of `doorbell` in send's output schema, so both have to change
// together. The return after the switch covers a value outside the named ones.
std::string doorbell_name(ops::Doorbell doorbell) {
    switch (doorbell) {
        case ops::Doorbell::NotRung: return "not_rung";
        case ops::Doorbell::Woken: return "woken";
        case ops::Doorbell::Unverified: return "unverified";
        case ops::Doorbell::NoListener: return "no_listener";
        case ops::Doorbell::Failed: return "failed";
        case ops::Doorbell::Queued: return "queued";
        case ops::Doorbell::NoBridge: return "no_bridge";
    }
    return "failed";
}

// The frames are the hooks' own; the lines around them point at this server's tools.
const hook_context::Wording& tool_wording() {
    static const hook_context::Wording wording{
        [](const std::string& perch) { return "vorn: mail for " + perch + " (answer with the send tool)"; },
        [](std::size_t left) {
            return "vorn: " + std::to_string(left) + " more message(s) wait; call inbox again to read them.";
        }};
    return wording;
}

}  // namespace

Tools::Tools(common::context::Context context, Claims& claims) : context_(std::move(context)), claims_(claims) {}

Json Tools::list(bool output_schemas) {
    // A copy, because the schemas are shared with the argument check and with later calls; the
    // erasing below must not reach them.
    Json tools = schemas();
    if (!output_schemas) {
        for (auto& tool : tools) tool.erase("outputSchema");
    }
    return tools;
}

bool Tools::known(std::string_view name) { return schema_of(name) != nullptr; }

// `wait` can block for up to ten minutes and so gets a thread of its own. A new tool that blocks
// like this has to be named here, or pings and cancellations would be held up behind it.
bool Tools::runs_long(std::string_view name) { return name == "wait"; }

// Checks first and dispatches second; the handlers depend on that order. A returned result is
// still to be sent, while nullopt tells the caller to send nothing.
std::optional<ToolResult> Tools::run(std::string_view name, Call& call) {
    const Json* schema = schema_of(name);
    if (schema == nullptr) return refused("There is no tool '" + std::string(name) + "'.");
    if (auto why = misfit(*schema, call.arguments)) return refused(*why);
    if (name == "claim") return claim(call);
    if (name == "send") return send(call);
    if (name == "inbox") return inbox(call);
    if (name == "wait") return wait(call);
    if (name == "list") return list_perches(call);
    // Reached by elimination: whatever is in the schemas and has no line above ends up in `alarm`.
    return alarm(call);
}

// Settles which perches inbox and wait may read: the one named, or all that are claimed when none
// is named. On nullopt `refusal` holds the answer for the model; otherwise it is left alone.
std::optional<std::vector<std::string>> Tools::readable(const Json& arguments, ToolResult& refusal) const {
    auto perch = text_arg(arguments, "perch");
    auto claimed = claims_.ids();
    // Comes before the look at `perch`, so an agent without a claim is told to claim first,
    // whatever name it gave.
    if (claimed.empty()) {
        refusal = refused("No perch is claimed yet; call claim with your perch's name first.");
        return std::nullopt;
    }
    if (!perch) return claimed;
    if (std::find(claimed.begin(), claimed.end(), *perch) == claimed.end()) {
        refusal = refused("'" + *perch + "' is not a perch this agent claimed; claim it first (claimed here: " + [&] {
            std::string ids;
            for (const auto& id : claimed) ids += (ids.empty() ? "" : ", ") + id;
            return ids;
        }() + ").");
        return std::nullopt;
    }
    return std::vector<std::string>{*perch};
}

std::optional<ToolResult> Tools::claim(Call& call) {
    const auto perch = *text_arg(call.arguments, "perch");
    // What the host told the process outranks what the model says.
    auto session = context_.session();
    // The context's session comes first, then a host id that is not empty, and the model's
    // argument only when both are absent.
    if (!session && context_.host.session_id && !context_.host.session_id->empty()) session = context_.host.session_id;
    if (!session) session = text_arg(call.arguments, "session_id");
    auto claimed = claims_.claim(perch, session, text_arg(call.arguments, "mode").value_or("mcp"));
    if (!claimed) return refused("Cannot claim " + perch + ": " + claimed.error().message + ".");
    // Counts mail that was stored before the claim, so the answer can send the agent straight to
    // inbox.
    auto waiting = claims_.refresh({perch});
    ToolResult r;
    r.structured = Json{{"perch", perch}, {"created", claimed->created}, {"session_id", Json(nullptr)},
                        {"waiting", waiting.waiting}};
    // Reports the session that the claim came back with, not the one asked for; it stays null when
    // there is none.
    if (claimed->session_id) r.structured["session_id"] = *claimed->session_id;
    r.text = (claimed->already ? perch + " was already claimed by this agent." : "Claimed " + perch +
                                                                                     (claimed->created ? " (a new perch)." : ".")) +
             " Others reach it with the send tool or `vorn send " + perch + "`. " +
             (waiting.waiting > 0 ? describe(waiting, {perch}) + " wait: call inbox."
                                  : "No mail waits; call wait to wait for some.");
    return r;
}

// Being stored is what counts as success. The structured result and the text both report how the
// wake-up went.
std::optional<ToolResult> Tools::send(Call& call) {
    ops::Outgoing message;
    message.target = *text_arg(call.arguments, "to");
    message.body = *text_arg(call.arguments, "body");
    message.deferred = call.arguments.value("deferred", false);
    if (auto from = text_arg(call.arguments, "from")) {
        // A default sender is taken only when it is unambiguous. With no claim or with two, the
        // sender stays empty, is reported as null and is left out of the text.
        message.sender = *from;
    } else if (auto claimed = claims_.ids(); claimed.size() == 1) {
        message.sender = claimed.front();
    }
    // Checked before anything is stored, so an oversized body leaves no trace.
    if (auto why = body_misfit(message.body)) return refused(*why);
    // The server sends again and again: its registry connection is kept.
    if (!registry_ && context_.home) registry_.emplace(context_.vornery());
    // Without a home there is no kept connection, and a null pointer is passed instead.
    auto sent = ops::send(context_, message, registry_ ? &*registry_ : nullptr);
    if (!sent) return refused("Nothing was sent: " + sent.error().message + ".");
    ToolResult r;
    const auto bell = doorbell_name(sent->doorbell);
    r.structured = Json{{"to", message.target}, {"from", or_null(message.sender)}, {"deferred", message.deferred},
                        {"doorbell", bell}};
    r.text = "Sent to " + message.target + (message.sender.empty() ? "" : " from " + message.sender) + ". ";
    // None of these outcomes marks the result as an error, not even a failed wake-up: the message
    // is already stored or queued, and sending it again would deliver it twice.
    switch (sent->doorbell) {
        case ops::Doorbell::NotRung: r.text += "Deferred: its host shows it at its next prompt or tool call."; break;
        case ops::Doorbell::Woken: r.text += "Its listener was woken."; break;
        case ops::Doorbell::Unverified: r.text += "A wake-up was sent; who listens could not be checked."; break;
        case ops::Doorbell::NoListener: r.text += "Nobody listens now; it waits until the perch reads its mail."; break;
        case ops::Doorbell::Failed: r.text += "The wake-up failed (" + sent->wake_error + "); the message waits."; break;
        case ops::Doorbell::Queued: r.text += "Queued for " + sent->machine + "; this machine's bridge sends it."; break;
        case ops::Doorbell::NoBridge:
            r.text += "Queued for " + sent->machine + ", but no bridge runs here; it leaves when vorn-bridge starts.";
            break;
    }
    return r;
}

// Builds and sends its response inside the callback of `hand_over`, since mail may be marked as
// read only once the response was written. The callback also runs when no mail was found, so an
// empty inbox is answered the same way.
std::optional<ToolResult> Tools::inbox(Call& call) {
    ToolResult refusal;
    auto ids = readable(call.arguments, refusal);
    if (!ids) return refusal;
    // One budget for the whole call, however many perches are read.
    ops::Deadline deadline(Clock::now() + kInboxBudget);
    bool responded = false;
    ops::hand_over(*context_.home, *ids, deadline, tool_wording(), [&](const ops::Handed& handed) {
        ToolResult r;
        Json messages = Json::array();
        for (const auto& box : handed.carried) {
            for (const auto& m : box.messages) {
                Json entry{{"perch", box.perch}, {"id", m.row}, {"from", or_null(m.from_id)}, {"body", m.body}};
                // A saved file belongs to a message only when both perch and row agree; the row
                // number alone is not compared across perches.
                auto saved = std::find_if(handed.saved.begin(), handed.saved.end(), [&](const auto& s) {
                    return s.perch == box.perch && s.row == m.row;
                });
                if (saved != handed.saved.end()) {
                    // The whole text is in the saved file, so the result carries a preview and the
                    // path. The other messages keep their full body and have no `saved_to`.
                    entry["body"] = hook_context::preview(m.body);
                    entry["saved_to"] = saved->path.string();
                }
                messages.push_back(std::move(entry));
            }
        }
        // Hosts that show the model only the structured result still hand it each message in its frame.
        r.structured = Json{{"messages", messages}, {"more_waiting", handed.left_waiting}, {"framed", handed.text}};
        auto names = [](const std::vector<std::string>& list) {
            std::string text;
            for (const auto& id : list) text += (text.empty() ? "" : ", ") + id;
            return text;
        };
        if (!handed.passed_over.empty()) {
            const std::string unread = "The mail of " + names(handed.passed_over) +
                                       " could not be read just now (another reader has it, or its spool is "
                                       "unreadable); call inbox again in a moment.";
            // Nothing could be read and at least one perch was passed over: saying "no mail" would
            // be wrong, so the call ends as an error, and false keeps anything from being marked.
            if (handed.text.empty()) {
                responded = call.respond(refused(unread));
                return false;
            }
            // Part of the mail was read. It is handed over with the note about the rest behind it,
            // and `text` below takes over the same string.
            r.structured["framed"] = handed.text + "\n\n" + unread;
        }
        r.text = handed.text.empty() ? "No mail waits for " + names(*ids) + "." : r.structured["framed"].get<std::string>();
        responded = call.respond(r);
        // True only when the response was written. False leaves the mail waiting for the next
        // call.
        return responded;
    });
    // What was carried is marked now; the watchers' summaries follow at once, so a wait after this sees it.
    (void)claims_.refresh(*ids);
    // The response has already gone out from the callback; a result returned here would answer the
    // call twice.
    return std::nullopt;
}

// Only reports that mail waits and from whom, without marking any. The claims are refreshed before
// the wait begins, so mail that is already there ends it at once.
std::optional<ToolResult> Tools::wait(Call& call) {
    ToolResult refusal;
    auto ids = readable(call.arguments, refusal);
    if (!ids) return refusal;
    std::int64_t timeout = kWaitDefault;
    if (auto it = call.arguments.find("timeout_seconds"); it != call.arguments.end()) {
        auto seconds = common::json::as_i64(*it);
        // `misfit` has checked only that this is an integer, so the range is enforced here.
        // `kWaitMax` and `kWaitDefault` have to agree with the 600 and 45 that the schema tells
        // the client.
        if (!seconds || *seconds < 0 || *seconds > kWaitMax) {
            return refused("timeout_seconds must be a whole number from 0 to " + std::to_string(kWaitMax) + ".");
        }
        timeout = *seconds;
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(timeout);
    (void)claims_.refresh(*ids);
    // Ends on mail, at the deadline or when the call is cancelled. The progress callback gives the
    // seconds gone against the whole time-out, for example about 5 of 30 at the first report.
    auto waiting = claims_.wait(
        *ids, deadline, [&] { return call.is_cancelled(); }, std::chrono::duration_cast<std::chrono::milliseconds>(kProgressEvery),
        [&] {
            auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            call.progress(elapsed, static_cast<double>(timeout), "waiting for mail");
        });
    // Comes before the count is looked at, so a cancelled call gets no response even if mail
    // arrived at the same moment.
    if (call.is_cancelled()) return std::nullopt;
    ToolResult r;
    Json senders = Json::array();
    for (const auto& s : waiting.senders) {
        // Mail without a sender is counted in `waiting` but not named, so one waiting message can
        // come with an empty `senders`.
        if (!s.empty()) senders.push_back(s);
    }
    // Judged by the count and not by the clock: mail found just as the deadline passes is still
    // reported as mail.
    const bool timed_out = waiting.waiting == 0;
    r.structured = Json{{"waiting", waiting.waiting}, {"senders", senders}, {"timed_out", timed_out}};
    r.text = timed_out ? "No mail came within " + std::to_string(timeout) + " s; call wait again to keep waiting."
                       : describe(waiting, *ids) + ": call inbox to read.";
    return r;
}

std::optional<ToolResult> Tools::list_perches(Call& call) {
    ops::ListFilter filter;
    filter.online_only = call.arguments.value("online_only", false);
    auto listing = ops::list(context_, filter);
    ToolResult r;
    Json perches = Json::array();
    std::string text;
    for (const auto& p : listing.perches) {
        // The keys start as null so that each is present even for a perch without a record or a
        // readable count. A null `waiting` means unknown, which is not the same as 0.
        Json entry{{"id", p.id}, {"state", Json(nullptr)}, {"mode", Json(nullptr)}, {"online", p.online}, {"waiting", Json(nullptr)},
                   {"deferred", Json(nullptr)}, {"session_id", Json(nullptr)}};
        if (p.record) {
            entry["state"] = std::string(common::types::to_string(p.record->state));
            entry["mode"] = p.record->mode;
            entry["session_id"] = or_null(p.record->session_id);
        }
        if (p.pending) {
            entry["waiting"] = p.pending->waiting;
            entry["deferred"] = p.pending->deferred;
        }
        perches.push_back(std::move(entry));
        text += p.id + (p.online ? "  online" : "  offline") + "  " + status::pending_text(p.pending) + " waiting\n";
    }
    // The list is still returned when the registry fails, but every perch then looks offline; only
    // the text says why. The added line also keeps the text from being empty, so this case never
    // reads "No perches yet".
    if (listing.registry_error) text += "(the registry could not be read: no perch shows as online)\n";
    r.structured = Json{{"perches", perches}};
    r.text = text.empty() ? "No perches yet; claim one." : text;
    return r;
}

// Sets a reminder for the perch that is named; no claim on it is asked for here.
std::optional<ToolResult> Tools::alarm(Call& call) {
    ops::AlarmRequest request;
    request.perch = *text_arg(call.arguments, "perch");
    request.time_spec = *text_arg(call.arguments, "when");
    const auto body = *text_arg(call.arguments, "body");
    if (auto why = body_misfit(body)) return refused(*why);
    // The request takes a list of words. The body goes in as a single one, so it is not split at
    // its spaces.
    request.words = {body};
    auto set = ops::set_alarm(context_, request);
    if (!set) return refused("No alarm was set: " + set.error().error.message + ".");
    ToolResult r;
    // Shows the time that was really set, in UTC. A `when` of "+30m" or a local time thus comes
    // back as a full date the model can check.
    const auto due = utc_text(set->due);
    r.structured = Json{{"perch", request.perch}, {"due", due}, {"body", set->body}};
    r.text = "Alarm set for " + request.perch + " at " + due + "; its body then arrives as a message from " +
             request.perch + " itself.";
    return r;
}

}  // namespace vorn::mcp
