// Alarm bodies from command-line words (NUL-separated in the input), and the MSYS rewrite check: never a crash;
// a body is accepted exactly when the joined words are UTF-8 with something besides white space, and then it is
// the joined words unchanged; leading white space never changes the rewrite verdict.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "compat/new_alarm_compat.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    std::string joined;
    for (std::size_t start = 0;;) {
        auto end = input.find('\0', start);
        words.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        joined += (words.size() > 1 ? " " : "") + words.back();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A message file that cannot exist: blank words fall through to it (and never to standard input).
    auto body = vorn::new_alarm::resolve_body(words, std::filesystem::path("/nonexistent/vorn-fuzz/body.txt"));
    bool acceptable = platform::is_valid_utf8(joined) && common::text::has_non_whitespace(joined);
    if (body.has_value() != acceptable) std::abort();
    if (!body) {
        if (!body.error().starts_with("NEW-ALARM-INVALID: ")) std::abort();
    } else if (*body != joined) {
        std::abort();
    }

    bool mangled = vorn::new_alarm::is_msys_mangled(input);
    if (vorn::new_alarm::is_msys_mangled(" \t\n" + std::string(input)) != mangled) std::abort();
    return 0;
}
