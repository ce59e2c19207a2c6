/*
 * Checks the generated man page and both completion scripts against `cli::commands()`, so the
 * expected words come from the table and not from a stored copy. One group of helpers reads the
 * output (`tokens`, `offered`), the other builds the expectation from the table
 * (`hidden_only_names`, `options_of`), and `roff_escaped` spells table text the way the page does.
 * The bash test compares whole sets, so an extra word fails it like a missing one; the man page
 * and zsh tests search for exact fragments.
 */
#include "docgen/docgen.hpp"

#include <set>

#include "check/harness.hpp"
#include "cli/table.hpp"

namespace docgen::tests {
namespace {

// Words as a shell script or roff source spells them: runs of letters, digits, '_' and '-' (roff's "\-" read as '-').
std::set<std::string> tokens(std::string text) {
    // Only the backslash goes, and the search resumes at the '-' it stood before, so "\-\-help"
    // ends up as "--help".
    for (std::size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) text.erase(at, 1);
    std::set<std::string> out;
    std::string word;
    // The added space closes a word that ends the text; without it the last word would never be
    // inserted.
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
            word += c;
        } else if (!word.empty()) {
            out.insert(word);
            word.clear();
        }
    }
    return out;
}

// Names used only by hidden commands: none may appear anywhere in what is generated.
std::vector<std::string> hidden_only_names() {
    // Subcommand names count as visible too. A hidden command that shares its name with one is
    // left out of the result, since that word may rightly appear in the bash script.
    std::set<std::string> visible;
    for (const auto& command : cli::commands()) {
        if (!command.hidden) visible.insert(std::string(command.name));
        if (command.subcommands == nullptr) continue;
        for (const auto& sub : *command.subcommands) visible.insert(std::string(sub.name));
    }
    std::vector<std::string> hidden;
    for (const auto& command : cli::commands()) {
        if (command.hidden && !visible.contains(std::string(command.name))) hidden.push_back(std::string(command.name));
    }
    return hidden;
}

// Table text has to pass through here before it is searched for in the page: "--setup" is found
// there only as "\-\-setup".
std::string roff_escaped(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// The words a bash case branch offers: "        poll) words='--setup … --help' ;;" -> {"--setup", …}.
std::set<std::string> offered(const std::string& script, const std::string& label) {
    // The leading space and the closing parenthesis pin the whole pattern, so "poll" does not
    // match the tail of "x|poll)". A label without a branch gives an empty set, which can't equal
    // an expected set, as those hold at least -h and --help.
    const std::string head = " " + label + ") words='";
    auto at = script.find(head);
    if (at == std::string::npos) return {};
    at += head.size();
    std::set<std::string> words;
    // The trailing space ends the last word for the loop below, which skips the empty pieces
    // between doubled spaces.
    std::string list = script.substr(at, script.find('\'', at) - at) + " ";
    for (std::size_t pos = 0, end; (end = list.find(' ', pos)) != std::string::npos; pos = end + 1) {
        if (end > pos) words.insert(list.substr(pos, end - pos));
    }
    return words;
}

// Help is expected of every command, though the table need not list it. Positional arguments are
// skipped, and a short name of '\0' means the option has none.
std::set<std::string> options_of(const cli::CommandInfo& command) {
    std::set<std::string> words{"-h", "--help"};
    for (const auto& arg : command.args) {
        if (!arg.is_option()) continue;
        words.insert("--" + std::string(arg.long_name()));
        if (arg.short_name() != '\0') words.insert(std::string("-") + arg.short_name());
    }
    return words;
}

}  // namespace

VORN_CASE(docgen, hidden_commands_appear_nowhere) {
    const auto hidden = hidden_only_names();
    // The lower bound keeps the loop below from passing just because it had nothing to check.
    CHECK(hidden.size() >= 10, "expected the hidden commands of the grammar, found ", hidden.size());
    // The bash script holds nothing but names; the others also carry prose ("wait for reply"), so there a hidden
    // name must not stand where a command is named.
    const auto bash = tokens(bash_completion());
    const auto page = man_page({});
    const auto zsh = zsh_completion();
    for (const auto& name : hidden) {
        CHECK(!bash.contains(name), "bash completion offers the hidden command ", name);
        CHECK(page.find("vorn " + roff_escaped(name)) == std::string::npos, "the man page names ", name);
        // Two spellings are ruled out: the 'name:description' entry of a list and the " name)"
        // label of a case branch.
        CHECK(zsh.find("'" + name + ":") == std::string::npos && zsh.find(" " + name + ")") == std::string::npos,
              "zsh completion offers ", name);
    }
}

VORN_CASE(docgen, man_page_has_every_visible_command_with_its_texts) {
    // One top-level path and one subcommand path, so the notice is tested at both levels.
    const std::vector<std::string> missing{"reboot", "live start"};
    const auto page = man_page(missing);
    for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH COMMANDS", ".SH ENVIRONMENT",
                                ".SH FILES", ".SH \"EXIT STATUS\"", ".SH EXAMPLES"}) {
        CHECK(page.find(std::string("\n") + section + "\n") != std::string::npos, "no section ", section);
    }
    std::size_t entries = 0;
    for (const auto& top : cli::commands()) {
        if (top.hidden) continue;
        // The command comes first, then its subcommands under their full path, such as "live
        // start"; the pointers refer to the table itself.
        std::vector<std::pair<std::string, const cli::CommandInfo*>> all{{std::string(top.name), &top}};
        if (top.subcommands != nullptr) {
            for (const auto& sub : *top.subcommands) all.emplace_back(std::string(top.name) + " " + std::string(sub.name), &sub);
        }
        for (const auto& [path, command] : all) {
            // A command with neither arguments nor subcommands has its heading closed by the quote
            // right after the path; otherwise a space and more text follow. Either ending keeps a
            // path from matching a longer word.
            auto at = page.find(".SS \"vorn " + roff_escaped(path) + (command->args.empty() && !command->subcommands ? "\"" : " "));
            CHECK(at != std::string::npos, "no entry for ", path);
            ++entries;
            // The entry runs up to the next .SS. After the last one `find` gives npos, and
            // `substr` cuts the oversized length down to the rest of the page.
            auto entry = page.substr(at, page.find(".SS", at + 1) - at);
            CHECK(entry.find(roff_escaped(command->about)) != std::string::npos, path, ": about text missing");
            for (const auto& arg : command->args) {
                CHECK(entry.find(".B " + roff_escaped(arg.form) + "\n" + roff_escaped(arg.described()) + "\n") !=
                          std::string::npos, path, ": ", arg.form);
            }
            for (auto example : command->examples) {
                CHECK(entry.find(roff_escaped(example)) != std::string::npos, path, ": example ", example);
            }
            if (!command->alias.empty()) CHECK(entry.find(roff_escaped(command->alias)) != std::string::npos, path);
            bool said = entry.find("Not in this build yet") != std::string::npos;
            // Checked in both directions: the two paths passed in must carry the notice, and every
            // other entry must lack it.
            CHECK_EQ(said, path == "reboot" || path == "live start", path);
        }
    }
    // A literal total of 29 over both levels, since the loop alone would not notice a command gone
    // from the table. Adding or removing a visible command or a subcommand means changing it.
    CHECK_EQ(entries, std::size_t(16 + 13));
    for (const char* name : {"KIV_HOME", "XDG_DATA_HOME", "HOME", "KIV_TRACE", "VORN_SESSION_ID", "NO_COLOR"}) {
        // A variable may open its own .B line or stand last on a line shared with others, after a
        // comma.
        CHECK(page.find(std::string(".B ") + name) != std::string::npos || page.find(std::string(", ") + name + "\n") != std::string::npos,
              "environment lacks ", name);
    }
    for (const char* status : {"0", "1", "2", "64", "70", "78"}) {
        CHECK(page.find(std::string(".TP\n.B ") + status + "\n") != std::string::npos, "exit status ", status);
    }
}

// Each command's branch offers exactly its options; the command position offers exactly the visible names, their
// aliases and help.
VORN_CASE(docgen, bash_completion_offers_exactly_the_table) {
    const auto script = bash_completion();
    CHECK(script.find("complete -F _vorn vorn\n") != std::string::npos);
    std::set<std::string> top{"help", "-h", "--help", "-V", "--version"};
    for (const auto& command : cli::commands()) {
        if (command.hidden) continue;
        top.insert(std::string(command.name));
        if (!command.alias.empty()) top.insert(std::string(command.alias));
        // A command and its alias share one case branch, written "name|alias".
        std::string label = std::string(command.name) + (command.alias.empty() ? "" : "|" + std::string(command.alias));
        if (command.subcommands == nullptr) {
            CHECK(offered(script, label) == options_of(command), label);
            continue;
        }
        auto at = script.find(" " + label + ")\n");
        CHECK(at != std::string::npos, label);
        // Searching from the parent's branch onwards finds its own subcommands, even where a
        // top-level command of the same name stands earlier in the script.
        const auto block = script.substr(at);
        std::set<std::string> subs{"help", "-h", "--help"};
        for (const auto& sub : *command.subcommands) {
            subs.insert(std::string(sub.name));
            CHECK(offered(block, std::string(sub.name)) == options_of(sub), label, " ", sub.name);
        }
        // The pattern '' is the branch for the position where no command word has been given yet;
        // the first one after the parent's label is taken as its subcommand list.
        CHECK(offered(block, "''") == subs, label, " sub-commands");
    }
    // The search takes the first '' branch of the script, so the top-level one must come before
    // those of the subcommands.
    CHECK(offered(script, "''") == top, "top-level words");
}

VORN_CASE(docgen, zsh_completion_describes_every_visible_command) {
    const auto script = zsh_completion();
    CHECK(script.starts_with("#compdef vorn\n"));
    for (const auto& command : cli::commands()) {
        if (command.hidden) continue;
        CHECK(script.find("'" + std::string(command.name) + ":") != std::string::npos, command.name);
        if (!command.alias.empty()) CHECK(script.find("'" + std::string(command.alias) + ":") != std::string::npos);
        for (const auto& arg : command.args) {
            // Options are looked for anywhere in the script, so this shows that they are present,
            // not that they belong to the right command.
            if (arg.is_option()) CHECK(script.find("--" + std::string(arg.long_name())) != std::string::npos, arg.form);
        }
        if (command.subcommands == nullptr) continue;
        for (const auto& sub : *command.subcommands) {
            CHECK(script.find("'" + std::string(sub.name) + ":") != std::string::npos, "live ", sub.name);
        }
    }
}

}  // namespace docgen::tests
