// vorn-mcp's server: MCP over newline-delimited JSON-RPC on standard input and output. The reader hands each line
// to the server; quick calls are answered at once, `wait` runs on a thread of its own so that pings, cancellations
// and other calls are served meanwhile. Every response and notification is one whole line, written under one lock;
// a call cancelled before its response was written gets none. The end of input ends every call and releases the
// claims.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"

namespace vorn::mcp {

// The protocol revisions served, newest first; a client asking for another gets the newest.
inline constexpr const char* kRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

struct Options {
    // Claude Code's channels: announce new mail for a claimed perch as a notification (a doorbell: who sent how
    // much, never the mail).
    bool channel = false;
};

// Writes one line (without its '\n'); false when it could not. Called under the server's output lock.
using WriteLine = std::function<bool(std::string_view line)>;

class Server {
public:
    Server(common::context::Context context, Options options, WriteLine write);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // finish()
    ~Server();

    // One line of input (without its '\n').
    void handle(std::string_view line);
    // A line longer than the reader takes: answered with an invalid-request error.
    void line_too_long();
    // The input ended: running calls are cancelled (no response) and waited for, then the claims released. Nothing
    // is written after it returns.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves standard input and output until the input ends (or a stop signal comes). The exit status.
int serve_stdio(common::context::Context context, Options options);

}  // namespace vorn::mcp
