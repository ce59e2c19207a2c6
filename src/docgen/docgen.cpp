// Renders the man page and the completion scripts from cli::commands(). The grammar's own texts are used word for
// word; what is written here is only the frame around them (sections, environment, files, exit statuses).
#include "docgen/docgen.hpp"

#include <algorithm>
#include <string_view>

#include "cli/table.hpp"
#include "commands/commands.hpp"

namespace docgen {
namespace {

using cli::ArgInfo;
using cli::CommandInfo;

// Splits at each newline and keeps empty lines: "a\nb" gives two lines, "a\n" gives "a" and an
// empty one, and empty text gives one empty line. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        // When no newline was left, `end` is the text's size, so this steps past it and ends the
        // loop.
        pos = end + 1;
    }
    return lines;
}

// ---- roff ----

// Text for a roff line: backslashes and hyphens escaped (a hyphen typed in an option must stay a minus when copied),
// and a line that would start with a control character protected.
std::string roff(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // Only the start of the whole string is checked, so text of several lines has each line
    // protected only when it is passed line by line, as roff_paragraphs does. `\&` prints nothing
    // but keeps the dot or quote from being first: ".x-y" becomes "\&.x\-y".
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Paragraphs split by blank lines; lines that begin with a blank are laid out already and kept as they are.
std::string roff_paragraphs(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // A paragraph ends at two newlines in a row. "a\n\n  b" gives .PP and a, then .PP, .RS,
        // .nf, b, .fi and .RE.
        auto end = text.find("\n\n", pos);
        if (end == std::string_view::npos) end = text.size();
        out += ".PP\n";
        bool literal = false;
        for (auto line : lines_of(text.substr(pos, end - pos))) {
            bool laid_out = line.starts_with(" ");
            // The requests are written only where the layout changes, so neighbouring indented
            // lines share one no-fill block.
            if (laid_out != literal) out += laid_out ? ".RS\n.nf\n" : ".fi\n.RE\n";
            literal = laid_out;
            // The leading blanks are dropped, since .RS already indents the block; deeper
            // indentation within a block is therefore not kept.
            out += roff(laid_out ? line.substr(line.find_first_not_of(' ')) : line) + "\n";
        }
        // A paragraph that ends in laid-out lines still has its block open. Without this, no-fill
        // mode and the indent would run on into the next paragraph.
        if (literal) out += ".fi\n.RE\n";
        pos = end + 2;
    }
    return out;
}

// Builds the synopsis from the table: options shrink to [OPTIONS], while positionals appear in
// table order in their own form. A command with sub-commands shows only <COMMAND>, whatever
// arguments it has.
std::string usage(const std::string& path, const CommandInfo& command) {
    if (command.subcommands != nullptr) return path + " <COMMAND>";
    std::string line = path;
    if (command.has_options()) line += " [OPTIONS]";
    for (const auto& arg : command.args) {
        if (!arg.is_option()) line += " " + std::string(arg.form);
    }
    return line;
}

// The comparison is exact, so `path` must be spelled as in the list: no leading "vorn", and one
// blank between a group and its sub-command, as in "live start".
bool missing(const std::vector<std::string>& not_in_build, const std::string& path) {
    return std::find(not_in_build.begin(), not_in_build.end(), path) != not_in_build.end();
}

// Writes one .SS section for a command or sub-command. `path` comes without the program name
// because it is also looked up in `not_in_build`; "vorn " is added for the heading only.
std::string man_command(const std::string& path, const CommandInfo& command, const std::vector<std::string>& not_in_build) {
    std::string out = ".SS \"" + roff(usage("vorn " + path, command)) + "\"\n" + roff(command.about) + "\n";
    if (!command.alias.empty()) out += ".PP\nAlso accepted as \\fB" + roff(command.alias) + "\\fR.\n";
    if (!command.details.empty()) out += roff_paragraphs(command.details);
    for (const auto& arg : command.args) {
        // .TP takes the next line as the tag and the text after it as the indented body, so the
        // form and its description must stay on separate lines in this order.
        out += ".TP\n.B " + roff(arg.form) + "\n" + roff(arg.described()) + "\n";
    }
    if (!command.examples.empty()) {
        out += ".PP\nExamples:\n.RS\n.nf\n";
        for (auto example : command.examples) out += roff(example) + "\n";
        out += ".fi\n.RE\n";
    }
    if (missing(not_in_build, path)) out += ".PP\nNot in this build yet: it parses, but says so instead of running.\n";
    return out;
}

// ---- completion ----

std::vector<const CommandInfo*> visible(const std::vector<CommandInfo>& table) {
    // The pointers refer to elements of `table`, so the table must outlive the result and must not
    // grow while it is in use.
    std::vector<const CommandInfo*> shown;
    for (const auto& command : table) {
        if (!command.hidden) shown.push_back(&command);
    }
    return shown;
}

// The words completed in place of a command: the visible names, their aliases and `help`.
std::string command_words(const std::vector<CommandInfo>& table) {
    std::string words;
    for (const auto* command : visible(table)) {
        words += std::string(command->name) + " ";
        if (!command->alias.empty()) words += std::string(command->alias) + " ";
    }
    // Each word before brings its own trailing blank and `help` has none, so callers that append
    // more words start with a blank.
    return words + "help";
}

std::string option_words(const CommandInfo& command) {
    std::string words;
    // Positionals are skipped, and a short name of '\0' means that there is none. An option with
    // the short form t and the long form timeout gives "-t --timeout -h --help"; the help pair is
    // added for every command.
    for (const auto& arg : command.args) {
        if (!arg.is_option()) continue;
        if (arg.short_name() != '\0') words += std::string("-") + arg.short_name() + " ";
        words += "--" + std::string(arg.long_name()) + " ";
    }
    return words + "-h --help";
}

// Gives "name" or "name|alias", which bash and zsh both read as a case pattern, so an alias
// completes exactly as its command does.
std::string case_label(const CommandInfo& command) {
    return std::string(command.name) + (command.alias.empty() ? "" : "|" + std::string(command.alias));
}

// An argument that names an existing perch, completed with the perch names `vorn list` shows: every id, self_id,
// target, from and reply_to of the grammar, except setup's, which names the perch it is to create.
bool names_perch(const CommandInfo& command, const ArgInfo& arg) {
    static constexpr std::string_view fields[] = {"id", "self_id", "target", "from", "reply_to"};
    // The test looks at the argument's field, not at the name shown to the user. A new argument
    // that names a perch gets completion only if its field is in this list.
    return command.name != "setup" && std::find(std::begin(fields), std::end(fields), arg.field) != std::end(fields);
}

// The words before the cursor that are not options, where a perch name is completed: " 1 2 " when the first and
// second positional of a top-level command name perches (the command itself is word 0; `depth` more words name a
// sub-command).
std::string perch_positions(const CommandInfo& command, int depth) {
    std::string positions;
    // Counting starts after the command words. With depth 0 the first positional is at 1; with
    // depth 1 it is at 2, because the sub-command's name is counted too.
    int at = depth;
    for (const auto& arg : command.args) {
        if (arg.is_option()) continue;
        ++at;
        if (names_perch(command, arg)) positions += " " + std::to_string(at);
    }
    // The closing blank lets the script search for the number with a blank on both sides, so that
    // 1 is not found inside 11. An empty result makes bash_branch leave out `perches`.
    return positions.empty() ? positions : positions + " ";
}

// A bash case branch: the options, and where perch names go.
std::string bash_branch(const std::string& indent, const CommandInfo& command, int depth) {
    // The branch only sets shell variables, as in `name|alias) words='--opt -h --help'; perches='
    // 1 ' ;;`. The end of _vorn reads them and decides between options and perch names.
    std::string out = indent + case_label(command) + ") words='" + option_words(command) + "'";
    if (auto positions = perch_positions(command, depth); !positions.empty()) out += "; perches='" + positions + "'";
    return out + " ;;\n";
}

// For zsh: a description inside '…' quotes and _arguments' brackets.
std::string zsh_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, a quoted
        // quote added and the string reopened. Brackets and colons delimit fields in the specs and
        // get a backslash: "it's [a:b]" becomes `it'\''s \[a\:b\]`.
        if (c == '\'') {
            out += "'\\''";
        } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string zsh_arguments(const CommandInfo& command, const std::string& indent) {
    // The exclusion `(- *)` stops further suggestions once help is given. Each later spec brings
    // the line continuation in front of it, so the last line of the call ends without a backslash.
    std::string out = indent + "_arguments -s \\\n" + indent + "  '(- *)'{-h,--help}'[Print help]'";
    for (const auto& arg : command.args) {
        std::string described_arg;
        std::string text = zsh_text(arg.described());
        std::string value = std::string(arg.value_name());
        if (arg.is_option()) {
            // A single blank as action tells _arguments that a value is expected but that there
            // are no matches to offer for it.
            std::string action = arg.type == cli::ArgType::OptPath ? "_files"
                                 : names_perch(command, arg)        ? "_vorn_perches"
                                                                    : " ";
            std::string suffix = arg.is_flag() ? "[" + text + "]" : "[" + text + "]:" + value + ":" + action;
            if (arg.short_name() != '\0') {
                std::string s = std::string("-") + arg.short_name(), l = "--" + std::string(arg.long_name());
                // The braces stay outside the quotes so that zsh expands them into two specs, each
                // excluding the other spelling. An option -t/--timeout with the value SECS gives
                // `'(-t --timeout)'{-t+,--timeout=}'[text]:SECS: '`; `+` and `=` allow the value
                // in the same word or the next. A flag has neither.
                described_arg = "'(" + s + " " + l + ")'{" + s + (arg.is_flag() ? "," : "+,") + l + (arg.is_flag() ? "" : "=") +
                       "}'" + suffix + "'";
            } else {
                described_arg = "'--" + std::string(arg.long_name()) + (arg.is_flag() ? "" : "=") + suffix + "'";
            }
        } else if (arg.is_list()) {
            // The `*` makes this spec take all remaining positionals.
            described_arg = "'*:" + value + ": '";
        } else {
            // One colon marks a required positional, two an optional one. The specs carry no
            // number, so zsh assigns them in the order of the table.
            described_arg = "'" + std::string(arg.is_required() ? ":" : "::") + value + ":" +
                            (names_perch(command, arg) ? "_vorn_perches" : " ") + "'";
        }
        out += " \\\n" + indent + "  " + described_arg;
    }
    return out + "\n";
}

// Writes a zsh array of 'name:description' entries for _describe. `name` is the array's shell name
// and must be the one the caller then hands to _describe. An alias gets an entry of its own with
// the same description.
std::string zsh_describe(const std::string& name, const std::vector<CommandInfo>& table, const std::string& indent) {
    std::string out = indent + "local -a " + name + "=(\n";
    for (const auto* command : visible(table)) {
        out += indent + "  '" + zsh_text(command->name) + ":" + zsh_text(command->about) + "'\n";
        if (!command->alias.empty()) out += indent + "  '" + zsh_text(command->alias) + ":" + zsh_text(command->about) + "'\n";
    }
    out += indent + "  'help:Print this message or the help of the given subcommand(s)'\n";
    return out + indent + ")\n";
}

}  // namespace

std::string man_page(const std::vector<std::string>& not_in_build) {
    namespace cmd = vorn::commands;
    std::string out;
    out += ".\\\" vorn(1): generated from vorn's command table; edit the table, not this file.\n";
    // The empty third argument of .TH is the date. Leaving it out keeps the page the same for the
    // same table, version and list of commands not in the build.
    out += ".TH VORN 1 \"\" \"vorn " + std::string(cli::kVersion) + "\" \"User Commands\"\n";
    out += ".SH NAME\nvorn \\- " + roff(cli::kAbout) + "\n";
    // This is finished roff and does not go through roff(), so its hyphens are escaped by hand.
    out += ".SH SYNOPSIS\n.B vorn\n.I command\n.RI [ arguments ]\n.br\n.B vorn live\n.I command\n.RI [ arguments ]\n"
           ".br\n.B vorn help\n.RI [ command ]\n.br\n.B vorn\n.RB [ \\-h | \\-\\-help | \\-V | \\-\\-version ]\n";
    out += ".SH DESCRIPTION\n" + roff_paragraphs(
        "vorn passes short text messages between Claude Code sessions and the processes that supervise them on one "
        "machine. Every participant owns a perch: a directory below the vorn home with its own message spool. A sender "
        "stores a message in the target's spool and wakes the target when it waits; nothing is lost when nobody "
        "listens. Alarms are timed reminders that arrive in a perch's own spool when they fall due.\n\n"
        "Every command and every live command accepts -h and --help; 'vorn help COMMAND' shows the same. Results "
        "(paths, tables, messages) go to standard output; status lines, warnings and errors to standard error.");
    out += ".SH COMMANDS\n";
    for (const auto& command : cli::commands()) {
        // Hiding a command with sub-commands hides those as well, because the loop moves on before
        // it reaches them.
        if (command.hidden) continue;
        out += man_command(std::string(command.name), command, not_in_build);
        if (command.subcommands == nullptr) continue;
        for (const auto& sub : *command.subcommands) {
            if (!sub.hidden) out += man_command(std::string(command.name) + " " + std::string(sub.name), sub, not_in_build);
        }
    }
    out += ".SH ENVIRONMENT\n";
    const std::pair<const char*, const char*> environment[] = {
        {"KIV_HOME", "The vorn home, where perches, alarms and the registry live; created when missing."},
        {"LOCALAPPDATA, USERPROFILE", "Without KIV_HOME the home is %LOCALAPPDATA%\\kiv, else "
                                      "%USERPROFILE%\\AppData\\Local\\kiv. On Windows one of them must be set."},
        {"XDG_DATA_HOME, HOME", "Elsewhere, without those, the home is $XDG_DATA_HOME/kiv when XDG_DATA_HOME is "
                                "an absolute path, else $HOME/.local/share/kiv. When no home can be named or "
                                "created, every command that needs it exits 78 and says what to set."},
        {"VORN_SESSION_ID", "The Claude Code session of the caller: setup and poll --setup record it in a new perch; "
                            "whoami, cleanup-session and session-resume act for it. The plugin exports it into the "
                            "session's shell."},
        {"KIV_TRACE", "Set, and neither empty nor 0, for diagnostic lines on standard error (alarm firing, and why a "
                      "hook did nothing)."},
        {"NO_COLOR", "When set, status lines are not coloured; they are coloured only on a terminal."},
    };
    // Names and texts pass through roff() as well: the single backslash in %LOCALAPPDATA%\kiv must
    // become \e, or roff would read it as the start of an escape.
    for (const auto& [name, text] : environment) out += ".TP\n.B " + roff(name) + "\n" + roff(text) + "\n";
    out += ".SH FILES\n";
    const std::pair<const char*, const char*> files[] = {
        {"HOME/vornery/ID/", "The perch ID: its record info.json, its message spool spool.db, the ready marker."},
        {"HOME/vornery/.registry", "The addresses of the perches that listen."},
        {"HOME/pulses/ID.json", "The alarms of the perch ID."},
        {"HOME/bin/", "Auxiliary executables."},
    };
    for (const auto& [name, text] : files) out += ".TP\n.I " + roff(name) + "\n" + roff(text) + "\n";
    out += ".PP\nHOME stands for the vorn home (see ENVIRONMENT).\n";
    out += ".SH \"EXIT STATUS\"\n";
    // The numbers come from the constants the commands return, so they follow a change there; the
    // descriptions have to be kept in step by hand.
    const std::pair<int, const char*> statuses[] = {
        {cmd::kExitOk, "Success. The hook commands run by Claude Code exit 0 whatever happens."},
        {cmd::kExitFailure, "The command failed: an unknown perch, a refused alarm, a listener already running, a "
                            "command this build does not run."},
        {cmd::kExitDefer, "Only a poll loop that defers to its wrapper, and the host's Stop-hook waiter when mail "
                          "wakes the session."},
        {cmd::kExitUsage, "A command line that does not parse, or text in it that is not UTF-8."},
        {cmd::kExitInternal, "An internal error."},
        {cmd::kExitConfig, "A configuration problem: no home can be named or created (the message says what to set)."},
    };
    for (const auto& [status, text] : statuses) out += ".TP\n.B " + std::to_string(status) + "\n" + roff(text) + "\n";
    // The lines indented by two blanks become no-fill blocks in roff_paragraphs, which keeps each
    // sample command on its own line.
    out += ".SH EXAMPLES\n" + roff_paragraphs("Two perches, one waiting for mail, the other sending it:\n\n"
                                              "  vorn setup alpha\n  vorn setup bob\n  vorn poll alpha\n\n"
                                              "and, in another terminal:\n\n"
                                              "  echo \"build is green\" | vorn send alpha bob\n\n"
                                              "The poll prints the message under a line naming bob and exits 0. A "
                                              "reminder in an hour and a half:\n\n"
                                              "  vorn new-alarm alpha +1h30m check the deploy");
    return out;
}

// Builds the script in two passes over the table. The first sorts the options that take a value by
// what completes them; the second writes one case branch for each visible command. When run, the
// script counts the words before the cursor, handles the value of an option, and then picks words
// by command.
std::string bash_completion() {
    // The options that take a value: a path is completed as a path, a perch as a perch name, the others not at all.
    std::string path_options, perch_options, value_options;
    // Hidden commands are included here, unlike in the branches below, so that the values of their
    // options are also skipped when words are counted.
    for (const auto& top : cli::commands()) {
        std::vector<const CommandInfo*> all{&top};
        if (top.subcommands != nullptr) {
            for (const auto& sub : *top.subcommands) all.push_back(&sub);
        }
        for (const auto* command : all) {
            for (const auto& arg : command->args) {
                if (!arg.is_option() || arg.is_flag()) continue;
                // The lists are shared by all commands. A name that has different kinds of value
                // in two commands lands in two lists, and the script then takes the first match:
                // path, then perch, then plain value.
                std::string& list = arg.type == cli::ArgType::OptPath ? path_options
                                    : names_perch(*command, arg)      ? perch_options
                                                                      : value_options;
                std::string name = "--" + std::string(arg.long_name());
                // The bar belongs to the search, so "--from|" is not found in "--from-x|". A short
                // name may be added twice, which does no harm in a case pattern.
                if (list.find(name + "|") == std::string::npos) list += name + "|";
                if (arg.short_name() != '\0') list += std::string("-") + arg.short_name() + "|";
            }
        }
    }
    // "--a|--b|" -> "--a|--b": a case pattern.
    auto pattern = [](const std::string& list) { return list.substr(0, list.size() - 1); };
    // Each list ends in a bar, so they can be joined as they are; `pattern` cuts the last one.
    const std::string all_value_options = path_options + perch_options + value_options;
    std::string out;
    out += "# bash completion for vorn: generated from vorn's command table; edit the table, not this file.\n\n";
    out += "# The perch names of the home the vorn being completed uses: the first column of its `list`, without the\n"
           "# header line and without anything that is not a perch id.\n";
    out += "_vorn_perches() {\n";
    out += "    local vorn=${COMP_WORDS[0]} id\n";
    // The word is taken as typed, and bash does not expand a tilde that comes out of a variable:
    // ~/bin/vorn has to become $HOME/bin/vorn before it can be run.
    out += "    [[ $vorn == \"~/\"* ]] && vorn=$HOME/${vorn:2}\n";
    out += "    \"$vorn\" list 2>/dev/null | {\n";
    out += "        read -r\n";
    out += "        while read -r id _; do\n";
    // compgen -W expands its word list, so the character test also keeps things like `$` out of
    // it.
    out += "            [[ -n $id && ${#id} -le 64 && $id != *[^A-Za-z0-9_-]* ]] && printf '%s\\n' \"$id\"\n";
    out += "        done\n";
    out += "    }\n";
    out += "}\n\n";
    out += "_vorn() {\n";
    out += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    out += "    local cmd= sub= n=0 i word words perches=\n";
    // bash splits `--opt=value` into three words, '=' in the middle.
    out += "    if [[ $cur == = ]]; then cur=; elif [[ $prev == = ]]; then prev=${COMP_WORDS[COMP_CWORD-2]}; fi\n";
    // Stops before the word under the cursor. Afterwards `n` counts the non-option words so far,
    // the command included: 1 for the first argument of a top-level command.
    out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    out += "        word=${COMP_WORDS[i]}\n";
    out += "        case $word in\n";
    // Without this test an empty list would leave a branch with no pattern, which is a syntax
    // error in bash. The three value branches further down are guarded for the same reason.
    if (!all_value_options.empty()) {
        // Skips the option's value so that it is not counted as a positional. For `--from=bob` at
        // index 3, `i` goes to 4 for the `=` and to 5 for the value, and the loop moves on to 6;
        // for `--from bob` it goes to 4 and then 5.
        out += "            " + pattern(all_value_options) +
               ") [[ ${COMP_WORDS[i+1]} == = ]] && ((i++)); ((i++)); continue ;;\n";
    }
    out += "            -*) continue ;;\n";
    out += "        esac\n";
    out += "        ((n++))\n";
    out += "        if [[ -z $cmd ]]; then cmd=$word; elif [[ -z $sub ]]; then sub=$word; fi\n";
    out += "    done\n";
    out += "    case $prev in\n";
    if (!path_options.empty()) {
        // The output of a failing compopt is dropped, so a bash without it still offers the paths.
        out += "        " + pattern(path_options) +
               ") compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    }
    if (!perch_options.empty()) {
        out += "        " + pattern(perch_options) +
               ") COMPREPLY=($(compgen -W \"$(_vorn_perches)\" -- \"$cur\")); return ;;\n";
    }
    // Returning with COMPREPLY unset offers nothing, where the command's own options would be
    // misleading.
    if (!value_options.empty()) out += "        " + pattern(value_options) + ") return ;;\n";
    out += "    esac\n";
    out += "    case $cmd in\n";
    out += "        '') words='" + command_words(cli::commands()) + " -h --help -V --version' ;;\n";
    std::string top_names;
    for (const auto* command : visible(cli::commands())) top_names += std::string(command->name) + " ";
    // After `help` the scan has stored the next word in `sub`. `vorn help live ` therefore arrives
    // with n=2 and sub=live, and is offered that group's sub-commands.
    out += "        help)\n            case $n in\n                1) words='" + top_names + "help' ;;\n";
    out += "                2) case $sub in\n";
    for (const auto* command : visible(cli::commands())) {
        if (command->subcommands == nullptr) continue;
        std::string names;
        for (const auto* sub : visible(*command->subcommands)) names += (names.empty() ? "" : " ") + std::string(sub->name);
        out += "                       " + std::string(command->name) + ") words='" + names + "' ;;\n";
    }
    out += "                   esac ;;\n";
    out += "            esac ;;\n";
    for (const auto* command : visible(cli::commands())) {
        if (command->subcommands == nullptr) {
            out += bash_branch("        ", *command, 0);
            continue;
        }
        out += "        " + case_label(*command) + ")\n";
        out += "            case $sub in\n";
        out += "                '') words='" + command_words(*command->subcommands) + " -h --help' ;;\n";
        std::string sub_names;
        for (const auto* sub : visible(*command->subcommands)) sub_names += std::string(sub->name) + " ";
        out += "                help) words='" + sub_names.substr(0, sub_names.size() - 1) + "' ;;\n";
        // Depth 1 allows for the sub-command's name: at its first argument `n` is already 2.
        for (const auto* sub : visible(*command->subcommands)) out += bash_branch("                ", *sub, 1);
        out += "            esac ;;\n";
    }
    out += "    esac\n";
    // Where a perch is named, the perch names; an option only once one is begun.
    out += "    [[ $cur != -* && $perches == *\" $n \"* ]] && words=$(_vorn_perches)\n";
    // compgen keeps the words that begin with what is typed. For an unknown command `words` was
    // never set, so nothing is offered.
    out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
    out += "}\n";
    // bash also uses this entry when the command is typed with a path, which is why _vorn_perches
    // runs the first word and not a fixed name.
    out += "complete -F _vorn vorn\n";
    return out;
}

// Writes a script in which _arguments first decides whether the command or its arguments are being
// completed, and then a case on the command runs the specs from zsh_arguments. A group goes one
// level deeper with the same means.
std::string zsh_completion() {
    std::string out;
    // compinit reads this tag from the first line of the file, so nothing may be written before
    // it.
    out += "#compdef vorn\n";
    out += "# zsh completion for vorn: generated from vorn's command table; edit the table, not this file.\n\n";
    out += "# The perch names of the home the vorn being completed uses: the first column of its `list`, without the\n"
           "# header line and without anything that is not a perch id.\n";
    out += "_vorn_perches() {\n";
    out += "  local id\n";
    out += "  local -a perches\n";
    // Reads from the inside out: run `list`, split its output into lines, drop the first, and cut
    // each line at its first blank. Empty elements vanish in the unquoted expansion, so the loop
    // needs no test for them.
    out += "  for id in ${${(f)\"$(\"${vorn_command:-vorn}\" list 2>/dev/null)\"}[2,-1]%% *}; do\n";
    out += "    [[ ${#id} -le 64 && $id != *[^A-Za-z0-9_-]* ]] && perches+=($id)\n";
    out += "  done\n";
    out += "  _wanted perches expl perch compadd -a perches\n";
    out += "}\n\n";
    out += "_vorn() {\n";
    // _arguments -C changes `curcontext` and reports through `state` and `line`; making them local
    // keeps that out of the user's shell.
    out += "  local curcontext=\"$curcontext\" state line\n";
    // Before _arguments shifts the command away: the vorn to ask for perch names.
    out += "  local vorn_command=${(Q)words[1]}\n";
    out += "  [[ $vorn_command == '~/'* ]] && vorn_command=$HOME/${vorn_command#'~/'}\n";
    // The first positional sets the state `command`, everything after it `args`. The double colon
    // in `*::` narrows `words` to the remaining arguments, so that `$words[1]` is the command in
    // the case below.
    out += "  _arguments -C \\\n"
           "    '(- *)'{-h,--help}'[Print help]' \\\n"
           "    '(- *)'{-V,--version}'[Print version]' \\\n"
           "    '1: :->command' \\\n"
           "    '*:: :->args'\n";
    out += "  case $state in\n";
    out += "    command)\n" + zsh_describe("commands", cli::commands(), "      ") +
           "      _describe -t commands 'vorn command' commands ;;\n";
    out += "    args)\n      case $words[1] in\n";
    for (const auto* command : visible(cli::commands())) {
        out += "        " + case_label(*command) + ")\n";
        if (command->subcommands == nullptr) {
            out += zsh_arguments(*command, "          ");
            out += "          ;;\n";
            continue;
        }
        // Position 2 is the word right after the group's name, so the sub-commands are offered
        // there and the function returns before the specs are reached.
        out += "          if (( CURRENT == 2 )); then\n";
        out += zsh_describe("subcommands", *command->subcommands, "            ");
        out += "            _describe -t commands 'vorn " + std::string(command->name) + " command' subcommands\n";
        out += "            return\n          fi\n";
        // Drops the group's name so that _arguments counts from the sub-command. `live start x`
        // with CURRENT 3 becomes `start x` with CURRENT 2; shifting without the decrement would
        // point past the word being completed.
        out += "          shift words; (( CURRENT-- ))\n";
        out += "          case $words[1] in\n";
        for (const auto* sub : visible(*command->subcommands)) {
            out += "            " + case_label(*sub) + ")\n" + zsh_arguments(*sub, "              ") + "              ;;\n";
        }
        out += "          esac ;;\n";
    }
    std::string top_names;
    for (const auto* command : visible(cli::commands())) top_names += std::string(command->name) + " ";
    // Offers only the top-level names here; the cut removes the blank after the last one.
    out += "        help) _values 'command' " + top_names.substr(0, top_names.size() - 1) + " ;;\n";
    out += "      esac ;;\n";
    out += "  esac\n";
    out += "}\n\n";
    // The file is autoloaded as the body of _vorn, so its first run only defines the functions.
    // This call makes that first completion produce matches too.
    out += "_vorn \"$@\"\n";
    return out;
}

}  // namespace docgen
