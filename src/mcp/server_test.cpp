/*
 * Drives a whole server inside the test process: a helper feeds it JSON-RPC lines and keeps,
 * parsed, the lines it writes, and the cases look for the answer with a given id. Each case has a
 * scratch home of its own. Mail is sent and counted through the ops and spool functions directly,
 * so what the server says is checked against what is stored. Answers to `wait` come from another
 * thread, so a case waits for a line that matches rather than for the next line.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/delivery.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "ops/perches.hpp"
#include "ops/send.hpp"
#include "ops/wait.hpp"
#include "vorn/hook_context.hpp"

namespace vorn::mcp::tests {
namespace {

using namespace std::chrono_literals;
using Json = common::json::Json;

// A server whose output lines are kept, parsed, for the case to wait on. `accept` decides whether a write succeeds.
class Wire {
public:
    // The callback can run on the thread of a `wait` as well as on the case's own, so `lines_` is
    // touched only under `mutex_`. A line that `accept_` turns down is not kept, and the false it
    // returns is a failed write to the server.
    explicit Wire(const common::context::Context& context, Options options = {},
                  std::function<bool(const Json&)> accept = nullptr)
        : accept_(std::move(accept)), server_(context, options, [this](std::string_view line) {
              auto j = Json::parse(line);
              std::lock_guard lock(mutex_);
              if (accept_ && !accept_(j)) return false;
              lines_.push_back(std::move(j));
              changed_.notify_all();
              return true;
          }) {}

    void in(const Json& message) { server_.handle(message.dump()); }
    void in(const char* line) { server_.handle(line); }
    void call(int id, const std::string& tool, Json arguments = Json::object(), Json meta = nullptr) {
        Json params{{"name", tool}, {"arguments", std::move(arguments)}};
        if (!meta.is_null()) params["_meta"] = meta;
        in(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
    }
    // The first line `match` accepts, waiting up to `limit` for it; null when none came.
    Json await(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex_);
        Json found;
        // The predicate is tested before the first sleep, so a line that came before the call is
        // found too. Lines are never removed: the same one can be found again, and of two that
        // match the earlier is returned. `match` runs with the lock held and must not call back
        // into the Wire.
        changed_.wait_for(lock, limit, [&] {
            for (const auto& j : lines_) {
                if (match(j)) {
                    found = j;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    Json response(int id, std::chrono::milliseconds limit = 5000ms) {
        // Notifications carry no id, and reading a missing key of a const Json is not allowed,
        // hence `contains` first.
        return await([id](const Json& j) { return j.contains("id") && j["id"] == id; }, limit);
    }
    // For the two events that are not lines of input: an overlong line and the end of input.
    Server& server() { return server_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
    std::function<bool(const Json&)> accept_;
    // Declared last so that it is built last and destroyed first: its destructor ends the running
    // calls, and until then they may still use the lock, the lines and `accept_` through the
    // callback.
    Server server_;
};

std::string text_of(const Json& response) { return response["result"]["content"][0]["text"].get<std::string>(); }

// Counts in the spool itself, not through the server, so it shows whether mail was really marked.
std::int64_t waiting(const check::ScratchContext& home, const std::string& id) {
    auto n = common::spool::pending_count(id, home.vornery());
    CHECK(n.has_value());
    return *n;
}

// Takes id 0, which leaves the ids from 1 up to the cases. It does not wait for the answer.
void initialize(Wire& wire, const std::string& revision) {
    wire.in(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                 {"params", Json{{"protocolVersion", revision}, {"capabilities", Json::object()}}}});
}

}  // namespace

// Each row gets a new server, as the revision is settled once in the handshake. The revision also
// decides about structured output: for 2025-03-26 both `outputSchema` in the tool list and
// `structuredContent` in a result must be absent, while an unknown revision such as 2024-11-05 is
// served like the newest.
VORN_CASE(vorn::mcp, the_handshake_settles_a_revision_and_errors_carry_their_codes) {
    check::ScratchContext home;
    struct Case {
        const char* asked;
        const char* answered;
        bool structured;
    };
    const Case cases[] = {{"2025-11-25", "2025-11-25", true},
                          {"2025-06-18", "2025-06-18", true},
                          {"2025-03-26", "2025-03-26", false},
                          {"2024-11-05", "2025-11-25", true},
                          {"", "2025-11-25", true}};
    for (const auto& c : cases) {
        Wire wire(home.context());
        initialize(wire, c.asked);
        CHECK_EQ(wire.response(0)["result"]["protocolVersion"].get<std::string>(), std::string(c.answered), c.asked);
        wire.in(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        auto tools = wire.response(1)["result"]["tools"];
        // One for each entry in the schema text of tools.cpp; a tool added there changes this
        // number.
        CHECK_EQ(tools.size(), std::size_t{6}, c.asked);
        for (const auto& tool : tools) {
            CHECK(tool.contains("inputSchema"), c.asked);
            CHECK_EQ(tool.contains("outputSchema"), c.structured, c.asked);
        }
        wire.call(2, "list");
        auto listed = wire.response(2);
        CHECK_EQ(listed["result"].contains("structuredContent"), c.structured, c.asked);
    }

    Wire wire(home.context());
    // A version that is no string is an unknown one, not the end of the server.
    wire.in(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":5}})");
    CHECK_EQ(wire.response(0)["result"]["protocolVersion"].get<std::string>(), std::string("2025-11-25"));
    wire.in(R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})");
    CHECK_EQ(wire.response(3)["error"]["code"].get<int>(), -32601);
    // From here on the call itself is malformed: an unknown tool, arguments that are a list, no
    // name, params that are a string. These get a JSON-RPC error with -32602, unlike an unknown
    // method, which gets -32601.
    wire.call(4, "delete_everything");
    CHECK_EQ(wire.response(4)["error"]["code"].get<int>(), -32602);
    wire.in(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"list","arguments":[1]}})");
    CHECK_EQ(wire.response(5)["error"]["code"].get<int>(), -32602);
    wire.in(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})");
    CHECK_EQ(wire.response(6)["error"]["code"].get<int>(), -32602);
    wire.in(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":"list"})");
    CHECK_EQ(wire.response(7)["error"]["code"].get<int>(), -32602);
    // No id can be read from a line that was not taken in, so the error is looked for under a null
    // id.
    wire.server().line_too_long();
    CHECK(!wire.await([](const Json& j) { return j["id"].is_null() && j["error"]["code"] == -32600; }).is_null());
    // Arguments the model got wrong are its to mend: a result marked as an error, with one sentence.
    const std::pair<const char*, Json> misfits[] = {
        {"send", Json{{"to", "bob"}}},
        {"send", Json{{"to", "bob"}, {"body", 5}}},
        {"send", Json{{"to", "bob"}, {"body", "x"}, {"cc", "carol"}}},
        {"send", Json{{"to", "bob"}, {"body", std::string(kMaxBody + 1, 'x')}}},
        {"send", Json{{"to", "../etc"}, {"body", "x"}}},
        {"wait", Json{{"timeout_seconds", 601}}},
        {"inbox", Json::object()},  // nothing claimed yet
        {"alarm", Json{{"perch", "bob"}, {"when", "tomorrow-ish"}, {"body", "x"}}},
    };
    // Starts above the ids used so far, because `response` would otherwise return an older line.
    int id = 10;
    for (const auto& [tool, arguments] : misfits) {
        wire.call(id, tool, arguments);
        auto r = wire.response(id);
        // The failure message is cut to 80 characters because one row carries a body of more than
        // `kMaxBody` bytes.
        CHECK(r["result"]["isError"] == true, arguments.dump().substr(0, 80));
        CHECK(!text_of(r).empty() && text_of(r).find('\n') == std::string::npos, text_of(r));
        ++id;
    }
}

// Follows one message through the tools: claim, a blocked wait, a send from outside the server,
// then inbox. The spool count must stay at 2 after the wait and fall to 0 only after the inbox.
VORN_CASE(vorn::mcp, wait_wakes_on_a_send_marks_nothing_and_inbox_marks_what_it_handed_over) {
    check::ScratchContext home;
    Wire wire(home.context());
    initialize(wire, "2025-11-25");
    wire.call(1, "claim", Json{{"perch", "alpha"}, {"session_id", "s-1"}});
    auto claimed = wire.response(1);
    CHECK(claimed["result"]["structuredContent"]["created"] == true, claimed.dump());
    CHECK(claimed["result"]["structuredContent"]["session_id"] == "s-1", claimed.dump());

    // A ping is answered while a wait runs; the send wakes the wait at once, long before its time-out.
    wire.call(2, "wait", Json{{"timeout_seconds", 30}}, Json{{"progressToken", "t"}});
    wire.in(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    CHECK(!wire.response(3, 2000ms).is_null());
    // Shows that the wait is really blocked before anything is sent; otherwise the timing below
    // would prove nothing.
    CHECK(wire.response(2, 300ms).is_null(), "the wait ended with no mail");
    auto started = std::chrono::steady_clock::now();
    auto sent = ops::send(home.context(), {"alpha", "bob", "first", false});
    // Windows cannot say who holds a listening socket: the frame is sent unverified there.
    CHECK(sent.has_value() && (sent->doorbell == ops::Doorbell::Woken || sent->doorbell == ops::Doorbell::Unverified));
    CHECK(ops::send(home.context(), {"alpha", "", "second", false}).has_value());
    auto woke = wire.response(2, 10000ms);
    CHECK(std::chrono::steady_clock::now() - started < 5s);
    auto summary = woke["result"]["structuredContent"];
    // The first send may wake the wait before the second is stored, so the count can be 1 or 2.
    // The second has no sender and is left out of `senders`, which keeps bob first either way.
    CHECK(summary["waiting"].get<int>() >= 1 && summary["timed_out"] == false, woke.dump());
    CHECK(summary["senders"][0] == "bob", woke.dump());
    CHECK(text_of(woke).find("first") == std::string::npos, "wait never carries a body");
    CHECK_EQ(waiting(home, "alpha"), 2);

    wire.call(4, "inbox");
    auto inbox = wire.response(4);
    auto messages = inbox["result"]["structuredContent"]["messages"];
    CHECK_EQ(messages.size(), std::size_t{2}, inbox.dump());
    CHECK(messages[0]["from"] == "bob" && messages[0]["body"] == "first" && messages[0]["perch"] == "alpha");
    // An empty sender is stored for the second message, and the tool reports it as null, not as an
    // empty string.
    CHECK(messages[1]["from"].is_null() && messages[1]["body"] == "second");
    CHECK(text_of(inbox).find("--- [INCOMING] message from bob ---\nfirst") != std::string::npos, text_of(inbox));
    CHECK_EQ(waiting(home, "alpha"), 0);
    wire.call(5, "inbox", Json{{"perch", "alpha"}});
    CHECK(wire.response(5)["result"]["structuredContent"]["messages"].empty());
    // A time-out of 0 looks once and returns, here with nothing waiting.
    wire.call(6, "wait", Json{{"timeout_seconds", 0}});
    CHECK(wire.response(6)["result"]["structuredContent"]["timed_out"] == true);
    wire.call(7, "inbox", Json{{"perch", "bob"}});
    CHECK(wire.response(7)["result"]["isError"] == true, "inbox reads only claimed perches");

    // send's sender defaults to the one claimed perch.
    CHECK(ops::claim_perch(home.context(), {"bob", "x", common::types::PerchState::Listener, ""}).has_value());
    // The record for bob was made through ops, not by this server, so alpha is still its only
    // claim and becomes the sender.
    wire.call(8, "send", Json{{"to", "bob"}, {"body", "reply"}});
    CHECK(wire.response(8)["result"]["structuredContent"]["from"] == "alpha");
    auto rows = common::spool::read_waiting("bob", home.vornery(), false);
    CHECK(rows.has_value() && rows->size() == 1 && (*rows)[0].from_id == "alpha" && (*rows)[0].body == "reply");
}

// Covers the ways a call can end without handing mail over. The one message, "kept", must still be
// waiting after the cancelled wait, the busy inbox, the failed write and the end of input.
VORN_CASE(vorn::mcp, a_cancelled_or_unwritten_call_marks_nothing_and_the_end_of_input_releases_the_claim) {
    check::ScratchContext home;
    bool writable = true;
    Wire wire(home.context(), {}, [&](const Json&) { return writable; });
    initialize(wire, "2025-11-25");
    wire.call(1, "claim", Json{{"perch", "alpha"}});
    CHECK(wire.response(1)["result"]["isError"].is_null());
    wire.call(11, "claim", Json{{"perch", "beta"}});  // stays without mail: a wait on it blocks
    CHECK(wire.response(11)["result"]["isError"].is_null());

    wire.call(2, "wait", Json{{"perch", "alpha"}, {"timeout_seconds", 30}});
    wire.in(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    // Sent after the cancellation: this mail would have woken the wait, so the silence that
    // follows comes from the cancellation and not from a lack of mail.
    CHECK(ops::send(home.context(), {"alpha", "bob", "kept", false}).has_value());
    CHECK(wire.response(2, 1500ms).is_null(), "a cancelled call gets no response");

    // An id names one running call: a second call under it is refused, and the first can still be cancelled, as
    // the end of input does at once.
    wire.call(4, "wait", Json{{"perch", "beta"}, {"timeout_seconds", 30}});
    wire.call(4, "list");
    // Looks for an `error` as well as the id, since the wait that is still running has the same id
    // 4.
    auto twice = wire.await([](const Json& j) { return j.contains("id") && j["id"] == 4 && j.contains("error"); });
    CHECK(!twice.is_null() && twice["error"]["code"] == -32600, twice.dump());

    // Mail another reader holds is reported, never as "no mail".
    {
        auto held = common::delivery::acquire_lock_until("alpha", home.vornery(), std::chrono::steady_clock::now() + 1s);
        CHECK(held.has_value());
        // The case holds the delivery lock, so inbox gives up only when its own budget of 5
        // seconds is spent; the 10 seconds allowed below leave room for that. The lock goes at the
        // end of the block.
        wire.call(5, "inbox", Json{{"perch", "alpha"}});
        auto busy = wire.response(5, 10000ms);
        CHECK(busy["result"]["isError"] == true && text_of(busy).find("could not be read") != std::string::npos,
              busy.dump());
    }

    // A response that cannot be written hands nothing over.
    writable = false;
    // Works only because inbox is answered before `call` returns: the flag is set back on the next
    // line, and a call on another thread could miss it.
    wire.call(3, "inbox", Json{{"perch", "alpha"}});
    writable = true;
    CHECK_EQ(waiting(home, "alpha"), 1);

    // Another listener cannot take the perch while the server holds it.
    auto second = ops::claim_listener(home.context(), "alpha", ops::Patience::None);
    CHECK(!second.has_value());
    const auto finishing = std::chrono::steady_clock::now();
    // The wait on beta has most of its 30 seconds left, so a finish within 5 seconds shows that it
    // was cut short.
    wire.server().finish();
    CHECK(std::chrono::steady_clock::now() - finishing < 5s, "the end of input ends the running wait at once");
    auto after = ops::claim_listener(home.context(), "alpha", ops::Patience::None);
    CHECK(after.has_value(), "the claim is released at the end of input");
    CHECK_EQ(waiting(home, "alpha"), 1);
}

VORN_CASE(vorn::mcp, a_perch_with_another_listener_or_bound_to_another_session_is_refused) {
    check::ScratchContext home;
    CHECK(ops::claim_perch(home.context(), {"held", "x", common::types::PerchState::Listener, ""}).has_value());
    // `other` must stay alive to the end of the case, as it is what holds the listener of the
    // perch.
    auto other = ops::claim_listener(home.context(), "held", ops::Patience::None);
    CHECK(other.has_value());
    CHECK(ops::claim_perch(home.context(), {"bound", "x", common::types::PerchState::Listener, "other"}).has_value());
    Wire wire(home.context());
    initialize(wire, "2025-11-25");
    wire.call(1, "claim", Json{{"perch", "held"}});
    auto held = wire.response(1);
    CHECK(held["result"]["isError"] == true && text_of(held).find("listener") != std::string::npos, held.dump());
    wire.call(2, "claim", Json{{"perch", "bound"}, {"session_id", "mine"}});
    auto bound = wire.response(2);
    CHECK(bound["result"]["isError"] == true && text_of(bound).find("session") != std::string::npos, bound.dump());
    // The same perch as in the refused call; only the session differs, so the binding alone
    // decided the refusal.
    wire.call(3, "claim", Json{{"perch", "bound"}, {"session_id", "other"}});
    CHECK(wire.response(3)["result"]["isError"].is_null(), "its own session takes it");
    wire.call(4, "list");
    auto listed = wire.response(4)["result"]["structuredContent"]["perches"];
    CHECK(listed[0]["id"] == "bound" && listed[0]["state"] == "listener" && listed[0]["online"] == true, listed.dump());
}

VORN_CASE(vorn::mcp, the_channel_doorbell_names_senders_never_bodies_and_long_mail_is_previewed) {
    check::ScratchContext home;
    Wire wire(home.context(), Options{true});
    initialize(wire, "2025-11-25");
    CHECK(wire.response(0)["result"]["capabilities"]["experimental"].contains("claude/channel"));
    wire.call(1, "claim", Json{{"perch", "alpha"}});
    CHECK(wire.response(1)["result"]["isError"].is_null());
    // 107 bytes over the cap: 7 for "secret " and 100 more. The word at the front is what the
    // check on the notification searches for.
    const std::string long_body = "secret " + std::string(hook_context::kContextCap + 100, 'y');
    CHECK(ops::send(home.context(), {"alpha", "bob", long_body, false}).has_value());
    // Responses have no `method`, so the default keeps them from matching.
    auto bell = wire.await([](const Json& j) { return j.value("method", "") == "notifications/claude/channel"; });
    CHECK(!bell.is_null());
    const std::string content = bell["params"]["content"];
    CHECK(content.find("alpha") != std::string::npos && content.find("bob") != std::string::npos, content);
    CHECK(content.find("secret") == std::string::npos, content);

    wire.call(2, "inbox");
    auto inbox = wire.response(2);
    auto m = inbox["result"]["structuredContent"]["messages"][0];
    CHECK(m.contains("saved_to"), inbox.dump().substr(0, 300));
    CHECK(m["body"].get<std::string>().size() < 1000);
    auto saved = platform::read_file(m["saved_to"].get<std::string>());
    // Searches within the file instead of comparing it whole, so that text around the body does
    // not matter.
    CHECK(saved.has_value() && saved->find(long_body) != std::string::npos);
    // A message shown only as a preview counts as handed over, since its full text was saved.
    CHECK_EQ(waiting(home, "alpha"), 0);
}

}  // namespace vorn::mcp::tests
