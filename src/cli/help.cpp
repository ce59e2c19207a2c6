// Help texts, laid out in columns of at most 80: the top level, `live`, and one per command.
#include "cli/help.hpp"

#include <algorithm>
#include <utility>

#include "cli/table.hpp"

namespace cli {

namespace {

using Command = CommandInfo;

// Builds help texts as plain strings from the command table. help_for walks a path of words
// through the table and picks top_help, live_help or command_help. Those join a usage line,
// wrapped paragraphs and two-column lists, then a notice for commands named in not_in_build. wrap
// does the line breaking for both paragraphs and columns, and nothing is kept between calls.
constexpr std::size_t kWidth = 80;

// Splits `text` into lines of at most `width` columns at blanks (a longer word stands alone on its line).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        auto word = text.substr(pos, end - pos);
        pos = end + 1;
        // Runs of blanks produce empty words; skipping them leaves single blanks in the output.
        if (word.empty()) continue;
        // The 1 is the joining blank: at width 80, a line of 75 takes a word of 4 but not one of
        // 5. Sizes are bytes, so text outside ASCII breaks earlier.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has unspecified content, so it is emptied before the next word
            // goes in.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Empty text still gives one empty line; two_columns reads lines[0] and needs it.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// Paragraphs are wrapped; lines that begin with a blank are already laid out and stay as they are.
std::string paragraphs(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    // With <=, empty text still passes through once and yields a single line break.
    while (pos <= text.size()) {
        auto end = text.find("\n\n", pos);
        if (end == std::string_view::npos) end = text.size();
        auto paragraph = text.substr(pos, end - pos);
        if (!out.empty()) out += "\n";
        // One indented line after the first is enough to keep the whole paragraph verbatim,
        // however wide it is.
        if (paragraph.find("\n ") != std::string_view::npos) {
            out += std::string(paragraph) + "\n";
        } else {
            for (const auto& line : wrap(paragraph, kWidth)) out += line + "\n";
        }
        pos = end + 2;
    }
    return out;
}

// Two aligned columns; a right-hand text too long for the line continues below, under its own start. When the
// left column is wide, each text goes below its entry instead, so that it keeps room to read.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
    constexpr std::size_t kMaxLeft = 24, kBelow = 10;
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    // A left column of 24 gives an indent of 28 and leaves 52 columns for text; at 25 the text
    // moves below, with an indent of 10 and 70 columns.
    const bool below = width > kMaxLeft;
    const std::size_t indent = below ? kBelow : 2 + width + 2;
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        // An entry without text ends right after its left part, as the example rows of live_help
        // do.
        if (!right.empty()) {
            auto lines = wrap(right, kWidth - indent);
            // The padding brings each text to the same indent: with width 10 and an entry of 4, 2
            // + 4 + 8 gives 14, which is 2 + 10 + 2. It can't underflow, as width is the longest
            // entry.
            out += below ? "\n" + std::string(indent, ' ') : std::string(width - left.size() + 2, ' ');
            out += lines[0];
            for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + std::string(indent, ' ') + lines[i];
        }
        out += "\n";
    }
    return out;
}

// Compares whole paths without the program name, such as "live start"; a group's name alone does
// not cover its sub-commands.
bool listed_as_missing(const std::vector<std::string>& not_in_build, const std::string& path) {
    return std::find(not_in_build.begin(), not_in_build.end(), path) != not_in_build.end();
}

// The visible commands of `table` (below `prefix`) that this build does not run; a group none of whose
// sub-commands runs is named once.
std::vector<std::string> missing_in(const std::vector<Command>& table, const std::string& prefix,
                                    const std::vector<std::string>& not_in_build) {
    std::vector<std::string> names;
    for (const auto& command : table) {
        // Skipping a hidden group also skips everything below it, even when not_in_build lists it.
        if (command.hidden) continue;
        std::string path = prefix + std::string(command.name);
        if (command.subcommands != nullptr) {
            // The blank after the path makes the nested names come out as "live start", the form
            // not_in_build uses.
            auto below = missing_in(*command.subcommands, path + " ", not_in_build);
            auto visible = std::count_if(command.subcommands->begin(), command.subcommands->end(),
                                         [](const Command& c) { return !c.hidden; });
            // With three visible sub-commands, three names below collapse into one entry, while
            // two are listed singly. The empty check keeps a group with no visible sub-commands
            // from matching as 0 == 0.
            if (!below.empty() && static_cast<std::size_t>(visible) == below.size()) {
                names.push_back(path + " (all its commands)");
            } else {
                names.insert(names.end(), below.begin(), below.end());
            }
        } else if (listed_as_missing(not_in_build, path)) {
            names.push_back(path);
        }
    }
    return names;
}

// Names joined by commas, a line broken only between names.
std::string missing_section(const std::vector<std::string>& names) {
    if (names.empty()) return "";
    std::string out = "\nNot in this build yet (these parse, but say so instead of running):\n";
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The comma belongs to the item, so it counts towards the width and can't begin a line.
        std::string item = names[i] + (i + 1 < names.size() ? "," : "");
        // Counts the indent of 2 and the joining blank: a line of 70 takes an item of 7, giving
        // 80, but not one of 8. The first item on a line is taken whatever its length.
        if (!line.empty() && 2 + line.size() + 1 + item.size() > kWidth) {
            out += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    return out + "  " + line + "\n";
}

std::string subcommand_listing(const std::vector<Command>& table) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : table) {
        if (!c.hidden) rows.emplace_back(c.name, c.about);
    }
    // Added by hand because the parser handles "help" itself, before it searches the table.
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    return "Commands:\n" + two_columns(rows);
}

// Requires a row named "live" in the top-level table, since the search result is dereferenced
// without a check.
const Command& live_row() {
    const auto& table = commands();
    return *std::find_if(table.begin(), table.end(), [](const Command& c) { return c.name == "live"; });
}

}  // namespace

std::string usage_line(const std::string& path, const Command* command, bool has_subcommands) {
    std::string usage = "Usage: " + path;
    // A group's usage stops here, without options or arguments. The command is optional only at
    // the top level, where `command` is null.
    if (has_subcommands) return usage + (command == nullptr ? " [COMMAND]" : " <COMMAND>");
    if (command == nullptr) return usage;
    if (command->has_options()) usage += " [OPTIONS]";
    // Positionals appear in table order, which is also the order in which the parser fills them.
    for (const auto& arg : command->args) {
        if (!arg.is_option()) usage += " " + std::string(arg.form);
    }
    return usage;
}

std::string top_help(const std::vector<std::string>& not_in_build) {
    return std::string(kAbout) + "\n\nUsage: vorn [COMMAND]\n\n" + subcommand_listing(commands()) +
           "\nOptions:\n" + two_columns({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}}) +
           "\n'vorn help <COMMAND>' shows what a command does, its arguments and examples.\n" +
           missing_section(missing_in(commands(), "", not_in_build));
}

std::string live_help(const std::vector<std::string>& not_in_build) {
    const Command& live = live_row();
    return std::string(live.about) + "\n\n" + usage_line("vorn live", &live, true) + "\n\n" +
           subcommand_listing(live_commands()) + "\nOptions:\n" + two_columns({{"-h, --help", "Print help"}}) +
           "\nExamples:\n" + two_columns({{"vorn live list", ""}, {"vorn live help start", ""}}) +
           missing_section(missing_in(live_commands(), "live ", not_in_build));
}

// `path` must begin with "vorn ", because its first five characters are cut off for the lookup in
// not_in_build: "vorn live start" is looked up as "live start".
std::string command_help(const std::string& path, const Command& command, const std::vector<std::string>& not_in_build) {
    std::string out = paragraphs(command.about) + "\n" + usage_line(path, &command, false) + "\n";
    if (!command.details.empty()) out += "\n" + paragraphs(command.details);
    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto& arg : command.args) {
        if (arg.is_option()) {
            // Four blanks stand in for a short form such as "-h, ", so long names line up with the
            // --help row.
            std::string left = arg.short_name() != '\0' ? std::string(arg.form) : "    " + std::string(arg.form);
            options.emplace_back(left, arg.described());
        } else {
            positionals.emplace_back(std::string(arg.form), arg.described());
        }
    }
    // The parser answers -h and --help without a table row, so the row is added here; the options
    // list is therefore never empty.
    options.emplace_back("-h, --help", "Print help");
    if (!positionals.empty()) out += "\nArguments:\n" + two_columns(positionals);
    out += "\nOptions:\n" + two_columns(options);
    if (!command.examples.empty()) {
        out += "\nExamples:\n";
        // Examples are printed as they stand, without wrapping, so that they can be copied whole.
        for (auto example : command.examples) out += "  " + std::string(example) + "\n";
    }
    // The path without "vorn ".
    if (listed_as_missing(not_in_build, path.substr(5))) {
        out += "\nNot in this build yet: '" + path + "' parses, but says so instead of running.\n";
    }
    return out;
}

// The error position is always a valid index into `path`, and the words before it name a known
// command; help_of in the parser relies on both. For example, {"send", "x"} fails at 1 if "send"
// has no sub-commands.
std::expected<std::string, std::size_t> help_for(std::span<const std::string> path,
                                                 const std::vector<std::string>& not_in_build) {
    if (path.empty()) return top_help(not_in_build);
    std::size_t index = 0;
    const Command* command = find_in(commands(), path[0], &index);
    if (command == nullptr) return std::unexpected(0);
    if (command->subcommands == nullptr) {
        if (path.size() > 1) return std::unexpected(1);
        return command_help("vorn " + std::string(command->name), *command, not_in_build);
    }
    // Any row with sub-commands gets the live text here, so a second group in the table would need
    // its own branch.
    if (path.size() == 1) return live_help(not_in_build);
    const Command* sub = find_in(*command->subcommands, path[1], &index);
    // Tested before the length, so that an unknown second word is reported at 1 even when more
    // words follow; a surplus word after a known sub-command is reported at 2.
    if (sub == nullptr) return std::unexpected(1);
    if (path.size() > 2) return std::unexpected(2);
    return command_help("vorn " + std::string(command->name) + " " + std::string(sub->name), *sub, not_in_build);
}

// Drops the error position for callers that only need to know whether the path has help.
std::optional<std::string> help_text(const std::vector<std::string>& path, const std::vector<std::string>& not_in_build) {
    auto text = help_for(path, not_in_build);
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace cli
