/*
 * Builds the one-line messages for standard error, tinting at most their key word. For error,
 * warning and done the colour decision is taken afresh on each call and handed to tint; note skips
 * both.
 */
#include "vorn/status_line.hpp"

#include "platform/platform.hpp"

namespace vorn::status_line {
namespace {

std::string_view escape_of(Tone tone) {
    switch (tone) {
        case Tone::Error: return "\x1b[31m";    // red
        case Tone::Warning: return "\x1b[33m";  // yellow
        case Tone::Done: return "\x1b[32m";     // green
    }
    // Reached only by a value outside the enumerators; tint would then add just the reset.
    return "";
}

}  // namespace

bool colour_wanted(bool stream_is_terminal, const std::optional<std::string>& no_color) {
    // Only emptiness matters: a NO_COLOR of "0" still turns colour off.
    return stream_is_terminal && (!no_color || no_color->empty());
}

bool stderr_in_colour() { return colour_wanted(platform::stderr_is_terminal(), platform::env_raw("NO_COLOR")); }

std::string tint(Tone tone, std::string_view text, bool colour) {
    if (!colour) return std::string(text);
    std::string out(escape_of(tone));
    out += text;
    out += "\x1b[0m";
    return out;
}

void error(std::string_view message) {
    platform::err_line("vorn: " + tint(Tone::Error, "error:", stderr_in_colour()) + " " + std::string(message));
}

void warning(std::string_view message) {
    platform::err_line("vorn: " + tint(Tone::Warning, "warning:", stderr_in_colour()) + " " + std::string(message));
}

void done(std::string_view key, std::string_view rest) {
    // No blank is put between key and rest, unlike in error and warning, so rest must bring its
    // own.
    platform::err_line("vorn: " + tint(Tone::Done, key, stderr_in_colour()) + std::string(rest));
}

void note(std::string_view message) { platform::err_line("vorn: " + std::string(message)); }

}  // namespace vorn::status_line
