// How an incoming message is shown to an agent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace common::tabrig {

inline constexpr std::string_view INCOMING_MARKER = "--- [INCOMING]";
// Put in front of a body line that begins with INCOMING_MARKER.
inline constexpr std::string_view FORGED_LINE_PREFIX = "> ";

// "--- [INCOMING] message from <from> ---\n<body>", no trailing line feed. The body is unchanged except that a
// line of it beginning with INCOMING_MARKER gets FORGED_LINE_PREFIX in front (a line begins at the start of the
// body and after every line feed or carriage return), and a control character in `from` is shown as '?'; so in
// the result only the real header starts a line with the marker. Ordinary bodies and identifiers pass unchanged.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace common::tabrig
