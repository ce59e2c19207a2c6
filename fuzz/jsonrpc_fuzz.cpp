// vorn-mcp's input side on arbitrary bytes: the first byte picks how the stream is cut into reads (and, by its
// lowest bit, whether the server announces mail as channel notifications), the rest is the stream. The line
// reader must give exactly the lines a plain split on '\n' gives (a '\r' before the '\n' dropped, a line over the
// bound reported once as too long, never a line holding '\n'); every line must parse to a message or to an error
// response; and a server fed those lines, over a scratch home of its own, must write only whole lines that are one
// JSON-RPC 2.0 object each (a response with an id and one of result or error, or a notification), never crash,
// and end when told to.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"
#include "common/wake.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "platform/platform.hpp"

namespace {

using vorn::mcp::jsonrpc::Json;
using vorn::mcp::jsonrpc::LineReader;

// Far below the server's own bound, so that inputs of the fuzzer's usual size reach the too-long path.
constexpr std::size_t kMaxLine = 1024;

// Names the failed check, so that a crash's log says which property broke.
void require(bool ok, std::source_location where = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "jsonrpc_fuzz: check on line %u failed\n", static_cast<unsigned>(where.line()));
    std::abort();
}

// What the reader must give for `stream`: each line, and whether it is too long (its text is then empty).
struct Expected {
    std::vector<std::string> lines;
    std::vector<bool> too_long;
};

Expected split(std::string_view stream) {
    Expected out;
    while (!stream.empty()) {
        auto end = stream.find('\n');
        auto line = stream.substr(0, end);
        stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);
        const bool long_one = line.size() > kMaxLine;
        if (!long_one && line.ends_with('\r')) line.remove_suffix(1);
        out.lines.emplace_back(long_one ? std::string_view{} : line);
        out.too_long.push_back(long_one);
    }
    return out;
}

// An error response as parse gives it: JSON-RPC 2.0, an id that is null, a string or an integer, and an error of
// one of the envelope's codes with a message.
void check_refusal(const Json& j) {
    require(j.is_object() && j.value("jsonrpc", "") == "2.0");
    require(j.contains("id") && (j["id"].is_null() || j["id"].is_string() || j["id"].is_number_integer()));
    const auto& error = j.at("error");
    require(error.at("message").is_string());
    const auto code = error.at("code");
    require(code == vorn::mcp::jsonrpc::kParseError || code == vorn::mcp::jsonrpc::kInvalidRequest);
}


// Every line the server writes.
bool check_written(std::string_view line) {
    require(line.find('\n') == std::string_view::npos);
    auto parsed = common::json::parse_strict(line);
    require(parsed.has_value());
    const Json& j = *parsed;
    require(j.is_object() && j.value("jsonrpc", "") == "2.0");
    if (j.contains("method")) {  // a notification: progress or the channel's doorbell
        require(j["method"].is_string() && !j.contains("id") && j.at("params").is_object());
    } else {
        require(j.contains("id") && (j["id"].is_null() || j["id"].is_string() || j["id"].is_number_integer()));
        require(j.contains("result") != j.contains("error"));
        if (j.contains("error")) {
            require(j["error"].at("code").is_number_integer() && j["error"].at("message").is_string());
            // Written only when a response held text that is not UTF-8, which no input may put there.
            require(j["error"]["code"] != vorn::mcp::jsonrpc::kInternalError);
        } else {
            require(j["result"].is_object());
        }
    }
    return true;
}

// The end of an input: server.finish(). A claim's watcher notices its release only between its sleeps on the
// perch's listener (a quarter of a second each), so every perch of the home is rung meanwhile: the watchers end at
// once and an input that claims costs milliseconds instead of a quarter of a second.
void finish(vorn::mcp::Server& server, const std::filesystem::path& vornery) {
    std::atomic<bool> done{false};
    std::thread ringer([&] {
        std::vector<std::string> perches;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(vornery, ec)) {
            if (entry.is_directory(ec)) perches.push_back(entry.path().filename().string());
        }
        while (!done.load()) {
            for (const auto& id : perches) (void)common::listener::wake(id, "", vornery);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    server.finish();
    done.store(true);
    ringer.join();
}

const std::filesystem::path& scratch_home() {
    static const std::filesystem::path root = [] {
        // In memory where the system has it: the tools flush what they write, and here that buys nothing.
        std::error_code ec;
        auto parent = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                     : std::filesystem::temp_directory_path();
        auto dir = parent / ("vorn-jsonrpc-fuzz-" + std::to_string(platform::process_id()));
        std::filesystem::remove_all(dir);
        return dir;
    }();
    // Registered once `root` is made, so that it runs before `root` is destroyed.
    static const bool removed_at_exit = (std::atexit([] {
                                             std::error_code ignored;
                                             std::filesystem::remove_all(root, ignored);
                                         }),
                                         true);
    (void)removed_at_exit;
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Reads of 1 to 64 bytes, their sizes drawn from a generator seeded by the first byte.
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t offset = 0;
    LineReader reader(
        [&](char* buffer, std::size_t room) -> platform::Result<std::size_t> {
            state = state * 1664525u + 1013904223u;
            std::size_t n = std::min({room, stream.size() - offset, std::size_t{1} + (state >> 26)});
            std::copy_n(stream.data() + offset, n, buffer);
            offset += n;
            return n;
        },
        kMaxLine);

    // Each input starts from an empty home, so that what one input claims or sends cannot change the next.
    const auto& home = scratch_home();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::filesystem::create_directories(home / "vornery");
    vorn::mcp::Server server(common::context::for_home(home), vorn::mcp::Options{.channel = (data[0] & 1) != 0},
                             check_written);

    const Expected expected = split(stream);
    std::size_t at = 0;
    std::string line;
    for (;;) {
        auto got = reader.next(line);
        if (got == LineReader::Got::End) break;
        require(got != LineReader::Got::Failed);
        require(at < expected.lines.size());
        if (got == LineReader::Got::TooLong) {
            require(expected.too_long[at]);
            server.line_too_long();
        } else {
            require(!expected.too_long[at] && line == expected.lines[at]);
            require(line.find('\n') == std::string::npos);
            auto message = vorn::mcp::jsonrpc::parse(line);
            if (!message) {
                check_refusal(message.error());
                require(common::json::dump(message.error()).has_value());
            }
            server.handle(line);
        }
        ++at;
    }
    require(at == expected.lines.size() && offset == stream.size());
    finish(server, home / "vornery");
    return 0;
}
