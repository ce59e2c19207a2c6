// Status lines of the commands: "vorn: …" on standard error, one line each. Colour marks the key word of a line
// (error, warning, what was done) only when standard error is a terminal and NO_COLOR is unset or empty, so a
// pipe or a file always gets plain bytes. The session-cleanup line keeps its own fixed escapes and is not made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::status_line {

enum class Tone { Error, Warning, Done };

// The decision alone: colour when the stream is a terminal and no_color (NO_COLOR's value) is unset or empty.
bool colour_wanted(bool stream_is_terminal, const std::optional<std::string>& no_color);
// colour_wanted for standard error and this process's NO_COLOR.
bool stderr_in_colour();

// The text wrapped in the tone's colour and a reset when `colour`, else the text unchanged.
std::string tint(Tone tone, std::string_view text, bool colour);

// "vorn: error: <message>", the word "error:" tinted.
void error(std::string_view message);
// "vorn: warning: <message>", the word "warning:" tinted.
void warning(std::string_view message);
// "vorn: <key><rest>", the key part (what was done, e.g. "sent to alpha") tinted.
void done(std::string_view key, std::string_view rest = {});
// "vorn: <message>", never tinted: progress and hints.
void note(std::string_view message);

}  // namespace vorn::status_line
