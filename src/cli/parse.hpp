// The parser: from the argument list to a command record, or to the text to print instead.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace cli {

// Why parsing produced no record. Help and version are requested output (stdout, success); the others are
// usage errors (stderr, exit 64), including a bare `vorn` or `vorn live`, which show their help. An Invalid
// message begins "vorn: error: ", names the word it refuses, adds "did you mean …?" when a command or option of
// the place is close to it, and ends with the usage line of the command reached and "vorn help <command>" (or
// "vorn help" when no command was recognised).
struct ParseError {
    enum class Kind { Help, Version, MissingSubcommand, Invalid };
    Kind kind;
    std::string message;  // the complete text to print

    bool is_usage_error() const { return kind == Kind::MissingSubcommand || kind == Kind::Invalid; }
};

// args[0] is the program name and takes no part in matching. A text value that is not UTF-8 is a usage error
// naming its argument; paths and the words of the new-alarm body are handed on as typed.
// `not_in_build` lists the visible command paths ("reboot", "live start") that this build parses but does not run;
// help names them in a closing section. Without it, help says nothing about what runs.
std::expected<Cli, ParseError> parse(const std::vector<std::string>& args,
                                     const std::vector<std::string>& not_in_build = {});

}  // namespace cli
