// Small UTF-8 text helpers shared by the alarm and wrapper modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::text {

// Decodes the code point at `pos` (valid UTF-8 assumed; a stray byte decodes as itself) and advances `pos`.
std::uint32_t next_code_point(std::string_view s, std::size_t& pos);

// Unicode White_Space.
bool is_whitespace(std::uint32_t cp);
std::string_view trim_start(std::string_view s);
bool has_non_whitespace(std::string_view s);
// Removes every trailing '\r' and '\n'.
std::string_view trim_line_breaks_end(std::string_view s);

// The quoted debug rendering: "…" with \" \\ \n \r \t \0 escaped, and \u{hex} for non-printable characters
// and combining marks; everything else (the apostrophe included) as it is.
std::string debug_quote(std::string_view s);

// Text from outside (a body, an id, an environment value) made safe for one terminal line: at most `max_chars`
// characters (code points), then "…" when more followed; line breaks, tabs and other control characters are shown
// as escapes (\n, \r, \t, \xHH), and so are C1 controls, the line and paragraph separators and the bidirectional
// controls (\uHHHH), which would break, garble or reorder the line.
std::string printable(std::string_view s, std::size_t max_chars = std::string_view::npos);

}  // namespace common::text
