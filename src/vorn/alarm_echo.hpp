// What `new-alarm` says back, so that an alarm can be checked before it fires: the body as it was stored (short,
// on one line), the time until it is due in words, and a warning for a body that swallowed one of the command's
// own options (every word after the first body word is body text, options included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::alarm_echo {

// A span of seconds in its two largest units, truncated: 45 -> "45s", 5400 -> "1h 30m", 183600 -> "2d 3h",
// 3600 -> "1h", 0 -> "0s". Negative spans are measured by their size.
std::string duration_words(std::int64_t seconds);

// The body on one line: at most `max_chars` characters (code points), then "…" when more followed, with line
// breaks and other control characters escaped (common::text::printable).
std::string preview(std::string_view body, std::size_t max_chars = 60);

// The first body word after the first one that is an option of new-alarm itself (--message-file, with or
// without "=value", or --help): the sign of an option typed after the body began. Other "--words" are ordinary
// body text (slash commands carry their own options).
std::optional<std::string> swallowed_option(const std::vector<std::string>& words);

}  // namespace vorn::alarm_echo
