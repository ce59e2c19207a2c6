/*
 * Serves JSON-RPC messages by running tools over the perches this process claimed. One reader
 * thread hands lines to Server::handle, which parses them and answers most on the spot; tools that
 * run long get a thread each, and watcher threads of Claims may announce mail in between. All of
 * them write through Impl::send, where one mutex keeps lines whole and decides whether a cancelled
 * call may still answer. finish() stops this in a fixed order: output, calls, then claims.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mcp/claims.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/tools.hpp"
#include "platform/platform.hpp"
#include "cli/cli.hpp"

namespace vorn::mcp {
namespace {

using jsonrpc::Json;

// A call that runs beside the reader.
struct Running {
    // Set by cancel() and finish(). The tool sees it through Call::cancelled, and send() checks it
    // before writing for this call.
    std::atomic<bool> cancelled{false};
    // The last thing the call's thread sets; from then on joining it cannot wait on any lock.
    std::atomic<bool> done{false};
    std::thread thread;
};

bool has_output_schemas(const std::string& revision) { return revision != "2025-03-26"; }

// Waits running at once: each holds a thread.
constexpr std::size_t kMaxLongCalls = 16;

}  // namespace

// Where both mutexes are needed, running_mutex is taken first and output second (call_tool sends
// refusals while holding running_mutex). Code that holds output must therefore not take
// running_mutex.
struct Server::Impl {
    common::context::Context context;
    Options options;
    WriteLine write;

    std::mutex output;  // held while a line is written, and while a call is marked cancelled
    bool closed = false;

    // Touched only on the thread that calls handle(), so it has no lock. Until an initialize
    // comes, requests are served by the first revision of the list.
    std::string revision = kRevisions[0];
    std::unique_ptr<Claims> claims;
    std::unique_ptr<Tools> tools;

    std::mutex running_mutex;
    // The JSON text keeps the ids 1 and "1" apart.
    std::map<std::string, std::shared_ptr<Running>> running;  // by the request id's JSON text
    // Long calls, including ended ones until the next long call or finish() joins them. This
    // reference keeps each Running alive until then: destroying a std::thread that is still
    // joinable ends the process.
    std::vector<std::shared_ptr<Running>> threads;

    // Writes one message unless the output is closed or `call` was cancelled. True when it was written.
    bool send(const Json& message, const Running* call = nullptr) {
        // Dumped before the lock is taken, so a large message does not hold up other writers while
        // it is turned into text.
        auto line = common::json::dump(message);
        std::lock_guard lock(output);
        // cancel() sets the flag under this same mutex, so an answer is either written before the
        // cancellation takes effect or not at all.
        if (closed || (call != nullptr && call->cancelled.load())) return false;
        if (!line) {
            // Only text that is not UTF-8 fails here, and every text comes from JSON input or valid spool rows.
            // The caller's result did not get out, whatever the error line does.
            (void)write(common::json::dump(jsonrpc::error(message.contains("id") ? message["id"] : Json(nullptr),
                                                          jsonrpc::kInternalError,
                                                          "the response could not be written as JSON"))
                            .value_or(""));
            return false;
        }
        return write(*line);
    }

    // Runs on a watcher thread. The text counts only the fresh messages while meta carries the
    // full number: with 5 waiting and 2 of them fresh, the text speaks of 2 and meta's "waiting"
    // is "5".
    void notify_new_mail(const std::string& perch, const Summary& all, std::int64_t fresh) {
        if (!options.channel) return;
        Summary shown = all;
        shown.waiting = fresh;
        Json meta{{"perch", perch}, {"waiting", std::to_string(all.waiting)}};
        send(jsonrpc::notification("notifications/claude/channel",
                                   Json{{"content", describe(shown, {perch}) + ": call inbox"}, {"meta", meta}}));
    }

    // A tool's failure travels as a normal result marked isError, with its text but no
    // structuredContent; JSON-RPC errors are kept for calls that never reached a tool.
    static Json tool_result(const ToolResult& r, bool structured) {
        Json result{{"content", Json::array({Json{{"type", "text"}, {"text", r.text}}})}};
        if (structured && !r.is_error) result["structuredContent"] = r.structured;
        if (r.is_error) result["isError"] = true;
        return result;
    }

    void initialize(const Json& id, const Json& params) {
        const Json* version = common::json::member(params, "protocolVersion");
        const std::string asked = version != nullptr && version->is_string() ? version->get<std::string>() : "";
        // A revision from the list is given back as asked; a missing, unknown or non-string one
        // gets the first entry.
        revision = kRevisions[0];
        for (const char* known : kRevisions) {
            if (asked == known) revision = known;
        }
        Json capabilities{{"tools", Json{{"listChanged", false}}}};
        if (options.channel) capabilities["experimental"] = Json{{"claude/channel", Json::object()}};
        Json result{{"protocolVersion", revision},
                    {"capabilities", capabilities},
                    {"serverInfo", Json{{"name", "vorn"}, {"version", std::string(cli::kVersion)}}},
                    {"instructions",
                     "vorn carries messages between agents on this machine. Call claim with a perch name first; "
                     "then send, inbox (read your mail), wait (block until mail comes), list and alarm."}};
        send(jsonrpc::result(id, result));
    }

    // Checks the call, records it under its id, then runs it here or on a thread of its own.
    // Refusals before the record is made leave nothing behind to clean up.
    void call_tool(const Json& id, const Json& params) {
        if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
            send(jsonrpc::error(id, jsonrpc::kInvalidParams, "Invalid params: tools/call needs a tool name"));
            return;
        }
        const std::string name = params["name"];
        if (!Tools::known(name)) {
            send(jsonrpc::error(id, jsonrpc::kInvalidParams, "Unknown tool: " + name));
            return;
        }
        Json arguments = Json::object();
        // Missing and null arguments both become an empty object; any other non-object is refused.
        if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
            if (!it->is_object()) {
                send(jsonrpc::error(id, jsonrpc::kInvalidParams, "Invalid params: arguments must be an object"));
                return;
            }
            arguments = *it;
        }
        // Stays null when the host sent no usable token, and the progress callback then sends
        // nothing.
        Json token;
        if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
            if (auto t = meta->find("progressToken"); t != meta->end() && (t->is_string() || t->is_number_integer())) {
                token = *t;
            }
        }
        const std::string key = common::json::dump(id).value_or("");
        auto running_call = std::make_shared<Running>();
        {
            std::lock_guard lock(running_mutex);
            // An id names one call: a second one would make the first uncancellable.
            if (running.contains(key)) {
                send(jsonrpc::error(id, jsonrpc::kInvalidRequest, "Invalid Request: a call with this id is running"));
                return;
            }
            // Only long calls count against the limit: with 16 running, a 17th is refused but a
            // short tool still runs.
            if (Tools::runs_long(name) && long_calls() >= kMaxLongCalls) {
                send(jsonrpc::result(id, tool_result({"Too many waits are running at once (" +
                                                          std::to_string(kMaxLongCalls) +
                                                          "); let one end or cancel it first.",
                                                      Json::object(), true},
                                                     false)));
                return;
            }
            running[key] = running_call;
        }
        // Read here, on the reader's thread, where initialize writes it.
        const bool structured = has_output_schemas(revision);
        // Copies what it needs, since for a long call this function returns first. Holding
        // running_call keeps the flag that call.cancelled points to alive, and `this` stays valid
        // because finish() joins the threads.
        auto run = [this, id, key, name, arguments = std::move(arguments), token, running_call, structured] {
            Call call;
            call.arguments = arguments;
            call.cancelled = &running_call->cancelled;
            call.progress = [this, token, running_call](double progress, double total, const std::string& message) {
                if (token.is_null()) return;
                send(jsonrpc::notification("notifications/progress", Json{{"progressToken", token},
                                                                          {"progress", progress},
                                                                          {"total", total},
                                                                          {"message", message}}),
                     running_call.get());
            };
            // False tells the tool that its answer did not get out: the call was cancelled, the
            // output closed or the write failed.
            call.respond = [this, id, running_call, structured](const ToolResult& r) {
                return send(jsonrpc::result(id, tool_result(r, structured)), running_call.get());
            };
            auto result = tools->run(name, call);
            if (result) call.respond(*result);
            forget(key);
            // Must come after forget(). The cleanup in call_tool joins finished threads while
            // holding running_mutex, so a thread that still needed that mutex after setting done
            // would deadlock with it.
            running_call->done.store(true);
        };
        // A short tool holds up the reader, so no further line, not even its own cancellation, is
        // handled until it ends.
        if (!Tools::runs_long(name)) {
            run();
            return;
        }
        std::lock_guard lock(running_mutex);
        // Threads of calls that ended are joined here, so that a long session does not collect them.
        std::erase_if(threads, [](const std::shared_ptr<Running>& r) {
            if (!r->done.load()) return false;
            if (r->thread.joinable()) r->thread.join();
            return true;
        });
        // Started with running_mutex held, so even a call that ends at once waits in forget()
        // until its thread is stored and listed.
        running_call->thread = std::thread(run);
        threads.push_back(running_call);
    }

    void forget(const std::string& key) {
        std::lock_guard lock(running_mutex);
        running.erase(key);
    }

    // Long calls still running; the caller holds running_mutex.
    std::size_t long_calls() const {
        // Counts by done, not by the size of threads, because ended calls stay listed until the
        // next cleanup.
        return static_cast<std::size_t>(
            std::count_if(threads.begin(), threads.end(), [](const auto& r) { return !r->done.load(); }));
    }

    void cancel(const Json& params) {
        if (!params.is_object() || !params.contains("requestId")) return;
        std::shared_ptr<Running> call;
        {
            std::lock_guard lock(running_mutex);
            auto it = running.find(common::json::dump(params["requestId"]).value_or(""));
            if (it == running.end()) return;  // unknown or already answered: nothing to do
            call = it->second;
        }
        {
            // Taken after running_mutex was let go, which keeps to the lock order. The flag is set
            // before interrupt(), so a wait that wakes finds it already true.
            std::lock_guard lock(output);
            call->cancelled.store(true);
        }
        claims->interrupt();
    }

    void request(const jsonrpc::Message& m) {
        // Absent and null params become an empty object, so the methods below can look up members
        // without a check of their own; an array is refused.
        const Json params = m.params.is_null() ? Json::object() : m.params;
        if (!params.is_object()) {
            send(jsonrpc::error(m.id, jsonrpc::kInvalidParams, "Invalid params: params must be an object"));
        } else if (m.method == "initialize") {
            initialize(m.id, params);
        } else if (m.method == "ping") {
            send(jsonrpc::result(m.id, Json::object()));
        } else if (m.method == "tools/list") {
            send(jsonrpc::result(m.id, Json{{"tools", Tools::list(has_output_schemas(revision))}}));
        } else if (m.method == "tools/call") {
            call_tool(m.id, params);
        } else {
            send(jsonrpc::error(m.id, jsonrpc::kMethodNotFound, "Method not found: " + m.method));
        }
    }
};

Server::Server(common::context::Context context, Options options, WriteLine write) : impl_(std::make_unique<Impl>()) {
    impl_->context = context;
    impl_->options = options;
    impl_->write = std::move(write);
    // The callback keeps a plain pointer to Impl, which stays at one address for the server's
    // whole life. Claims comes before Tools because Tools is built on it.
    impl_->claims = std::make_unique<Claims>(context, [impl = impl_.get()](const std::string& perch, const Summary& all,
                                                                            std::int64_t fresh) {
        impl->notify_new_mail(perch, all, fresh);
    });
    impl_->tools = std::make_unique<Tools>(context, *impl_->claims);
}

// Covers a server dropped without finish(), as when an exception leaves serve_stdio; after an
// earlier finish() it does nothing.
Server::~Server() { finish(); }

// To be called from one thread at a time, since the revision and the short tools rely on it. Lines
// that come after finish() are dropped without an answer.
void Server::handle(std::string_view line) {
    {
        std::lock_guard lock(impl_->output);
        if (impl_->closed) return;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // a blank line carries no message
    auto message = jsonrpc::parse(line);
    if (!message) {
        impl_->send(message.error());
        return;
    }
    // One message that trips an unforeseen exception costs its answer, not the server and its claims.
    try {
        switch (message->kind) {
            case jsonrpc::Message::Kind::Request: impl_->request(*message); break;
            case jsonrpc::Message::Kind::Notification:
                if (message->method == "notifications/cancelled") impl_->cancel(message->params);
                break;  // initialized and any other notification need nothing
            case jsonrpc::Message::Kind::Response: break;  // this server sends no requests
        }
    } catch (const std::exception& e) {
        platform::err_line(std::string("vorn-mcp: ") + e.what());
        // A notification has no id to answer to, so its failure is only logged.
        if (message->kind == jsonrpc::Message::Kind::Request) {
            impl_->send(jsonrpc::error(message->id, jsonrpc::kInternalError, "Internal error"));
        }
    }
}

void Server::line_too_long() {
    // The id is null because the line was never parsed. The number given is right only for a
    // reader built with the default bound, as in serve_stdio.
    impl_->send(jsonrpc::error(nullptr, jsonrpc::kInvalidRequest,
                               "Invalid Request: a line of more than " + std::to_string(jsonrpc::kMaxLine) +
                                   " bytes; it was skipped"));
}

void Server::finish() {
    {
        std::lock_guard lock(impl_->output);
        if (impl_->closed) return;
        // Closed first, so that calls ending below and watchers still announcing mail write
        // nothing more. The mutex is released again before the joins, since those threads may be
        // waiting for it in send().
        impl_->closed = true;
    }
    std::vector<std::shared_ptr<Running>> threads;
    {
        std::lock_guard lock(impl_->running_mutex);
        for (auto& [_, call] : impl_->running) call->cancelled.store(true);
        for (auto& call : impl_->threads) call->cancelled.store(true);
        // Moved out so that the joins run without running_mutex, which each ending call still
        // needs in forget().
        threads.swap(impl_->threads);
    }
    impl_->claims->interrupt();
    for (auto& call : threads) {
        if (call->thread.joinable()) call->thread.join();
    }
    // Last, because no refresh or wait may run once release_all has begun; the joins above make
    // sure that none does.
    impl_->claims->release_all();
}

int serve_stdio(common::context::Context context, Options options) {
    // The line and its '\n' go out in one call, made while send() holds the output mutex, so
    // messages from different threads do not mix. The result tells send() whether the line was
    // written.
    Server server(std::move(context), options, [](std::string_view line) {
        std::string text(line);
        text.push_back('\n');
        return platform::write_stdout(text).has_value();
    });
    jsonrpc::LineReader reader([](char* buffer, std::size_t size) { return platform::read_stdin_some(buffer, size); });
    std::string line;
    for (;;) {
        auto got = reader.next(line);
        if (got == jsonrpc::LineReader::Got::Line) {
            server.handle(line);
        } else if (got == jsonrpc::LineReader::Got::TooLong) {
            server.line_too_long();
        } else {
            // The end of input and a failed read both end the session in the same way, and the
            // process still returns 0.
            break;
        }
    }
    server.finish();
    return 0;
}

}  // namespace vorn::mcp
