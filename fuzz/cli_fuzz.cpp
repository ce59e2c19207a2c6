// The command-line parser on arbitrary argument lists (the input's NUL-separated words after "vorn"): it must give
// a record or a parse error, never crash or throw; every error text and every text it hands to a handler is UTF-8,
// except the new-alarm body words and paths, which are passed on as typed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/debug.hpp"
#include "cli/parse.hpp"
#include "platform/platform.hpp"

namespace {

bool text_ok(const std::string& text) { return platform::is_valid_utf8(text); }
bool text_ok(const std::optional<std::string>& text) { return !text || platform::is_valid_utf8(*text); }
bool text_ok(const std::vector<std::string>& words) {
    for (const auto& word : words) {
        if (!platform::is_valid_utf8(word)) return false;
    }
    return true;
}
bool text_ok(const cli::LiveCommand& command);
template <class T>
bool text_ok(const T&) {
    return true;  // numbers, flags and paths
}

template <class Record>
bool record_ok(const Record& record) {
    bool ok = true;
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                if constexpr (std::is_same_v<Record, cli::NewAlarm>) {
                    if (f.name == "message") return true;
                }
                return text_ok(record.*(f.member));
            };
            ok = (one(field) && ...);
        },
        Record::fields());
    return ok;
}

bool text_ok(const cli::LiveCommand& command) {
    return std::visit([](const auto& record) { return record_ok(record); }, command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"vorn"};
    for (bool more = size > 0; more;) {
        auto end = input.find('\0');
        args.emplace_back(input.substr(0, end));
        more = end != std::string_view::npos;
        if (more) input.remove_prefix(end + 1);
    }
    auto parsed = cli::parse(args);
    if (!parsed) {
        if (!platform::is_valid_utf8(parsed.error().message)) std::abort();
        return 0;
    }
    if (!parsed->command) std::abort();  // a record always names its command
    if (!std::visit([](const auto& record) { return record_ok(record); }, *parsed->command)) std::abort();
    (void)cli::debug(*parsed);
    return 0;
}
