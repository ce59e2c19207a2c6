// vorn's MCP tools: their schemas, their arguments checked, and each run on the operations layer. Arguments that
// do not fit are the model's to mend, so they come back as a result marked as an error with one sentence saying
// what to change, never as a protocol error. No tool takes a file path; bodies are bounded and stored as text.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/json.hpp"
#include "common/registry.hpp"
#include "mcp/claims.hpp"

namespace vorn::mcp {

using Json = common::json::Json;

// The longest message or alarm body a tool takes.
inline constexpr std::size_t kMaxBody = 256 * 1024;
// wait's default and longest time-out, in seconds.
inline constexpr std::int64_t kWaitDefault = 45;
inline constexpr std::int64_t kWaitMax = 600;

struct ToolResult {
    std::string text;
    Json structured = Json::object();
    bool is_error = false;
};

// One running call, as the server gives it to a tool.
struct Call {
    Json arguments = Json::object();
    const std::atomic<bool>* cancelled = nullptr;
    // Reports progress when the caller asked for it (a progress token); otherwise does nothing.
    std::function<void(double progress, double total, const std::string& message)> progress;
    // Writes the result as the call's response now; true when it was written (the call was not cancelled and the
    // output took it). A tool that must act only once its result is out (inbox marks what it carried) calls it.
    std::function<bool(const ToolResult&)> respond;

    bool is_cancelled() const { return cancelled != nullptr && cancelled->load(); }
};

class Tools {
public:
    Tools(common::context::Context context, Claims& claims);

    // tools/list's `tools`; without output schemas for a revision that has none.
    static Json list(bool output_schemas);
    static bool known(std::string_view name);
    // Calls that may take long and run beside others (wait).
    static bool runs_long(std::string_view name);

    // Runs a known tool. Empty when the tool wrote its response itself or was cancelled (then nothing is written).
    std::optional<ToolResult> run(std::string_view name, Call& call);

private:
    std::optional<ToolResult> claim(Call& call);
    std::optional<ToolResult> send(Call& call);
    std::optional<ToolResult> inbox(Call& call);
    std::optional<ToolResult> wait(Call& call);
    std::optional<ToolResult> list_perches(Call& call);
    std::optional<ToolResult> alarm(Call& call);

    // The perches a reading tool works on: the one named (it must be claimed here) or every claimed one.
    std::optional<std::vector<std::string>> readable(const Json& arguments, ToolResult& refusal) const;

    common::context::Context context_;
    Claims& claims_;
    std::optional<common::listener::HeldLookup> registry_;
};

}  // namespace vorn::mcp
