// The vorn-mcp executable: vorn's operations as an MCP server on standard input and output.
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "common/context.hpp"
#include "mcp/server.hpp"
#include "platform/platform.hpp"

namespace {

// The first line must stay the usage line: a wrong argument prints only the text up to and
// including the first '\n'.
constexpr std::string_view kUsage =
    "Usage: vorn-mcp [--channel]\n"
    "\n"
    "Serves vorn to an MCP host over standard input and output (newline-delimited JSON-RPC).\n"
    "Add it to a host as a stdio server whose command is this program.\n"
    "\n"
    "Options:\n"
    "      --channel  announce new mail as Claude Code channel notifications\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

}  // namespace

// Returns 0 after help, version or a finished session, 64 for an unknown argument, 78 when there
// is no usable context and 70 when an exception ends the server.
int main(int argc, char** argv) {
    platform::reserve_standard_streams();
    vorn::mcp::Options options;
    // Arguments act in order: "--help --bogus" prints the help and returns 0, while "--bogus
    // --help" returns 64.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--channel") {
            options.channel = true;
        } else if (arg == "-h" || arg == "--help") {
            platform::out_text(kUsage);
            return 0;
        } else if (arg == "-V" || arg == "--version") {
            platform::out_line("vorn-mcp " + std::string(cli::kVersion));
            return 0;
        } else {
            platform::err_text("vorn-mcp: error: unexpected argument '" + std::string(arg) + "'\n\n" +
                               std::string(kUsage.substr(0, kUsage.find('\n') + 1)));
            return 64;
        }
    }
    auto context = common::context::from_environment(common::context::HomeMode::Create);
    if (!context) {
        platform::err_line("vorn-mcp: " + (context.error().kind == platform::ErrorKind::NotFound
                                               ? platform::home_hint()
                                               : context.error().message));
        return 78;
    }
    platform::ignore_broken_pipes();
    platform::install_stop_signals();
    // An exception caught here has already unwound serve_stdio, so the Server's destructor has run
    // finish() and released the claims before 70 is returned.
    try {
        return vorn::mcp::serve_stdio(std::move(*context), options);
    } catch (const std::exception& e) {
        platform::err_line(std::string("vorn-mcp: internal error: ") + e.what());
        return 70;
    }
}
