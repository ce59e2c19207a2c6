/*
 * Runs command lines through parse() and compares the debug form of the record, or the kind of
 * refusal, with what each row expects. The help cases walk the command table through commands()
 * and find_command() and hold each entry against help_text(), so a new visible command is tested
 * for its texts and examples as soon as it is in the table. The hidden and shown names, the number
 * of visible commands and the row per variant are written out by hand and have to change with the
 * table. The cases share no state, only small text helpers.
 */
#include "cli/debug.hpp"
#include "cli/help.hpp"
#include "cli/parse.hpp"
#include "cli/table.hpp"

#include "check/harness.hpp"
#include "platform/platform.hpp"

namespace cli::tests {
namespace {

// Puts the program name first, as parse() expects it, and cuts the rest at blanks. Runs of blanks
// give no empty words, and an empty line gives just {"vorn"}, a call without arguments. There is
// no quoting, so a row cannot hold a word with a blank in it.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words{"vorn"};
    std::size_t pos = 0;
    while (pos < line.size()) {
        auto next = line.find(' ', pos);
        // Without a further blank the last word runs to the end; pos then becomes size() + 1,
        // which ends the loop.
        if (next == std::string::npos) next = line.size();
        if (next > pos) words.push_back(line.substr(pos, next - pos));
        pos = next + 1;
    }
    return words;
}

}  // namespace

VORN_CASE(cli, command_line_table) {
    struct Row {
        const char* line;
        const char* debug;  // expected debug form of the command, or nullptr for a usage error
    };
    // The body of new-alarm starts at its first word, and from there options are plain text: after
    // hello, --message-file lands in the message. Before that, -x is refused unless -- precedes
    // it. Number limits are tested at the edge: gen has 32 bits, so 4294967295 passes and
    // 4294967296 fails; timeout has 64, so 18446744073709551616 fails. Signs and 0x10 are refused
    // as well, and so are a repeated flag and a flag with a value.
    const Row rows[] = {
        {"new-alarm alpha +1h hello --message-file notes.txt",
         R"(NewAlarm { self_id: "alpha", time_spec: "+1h", message_file: None, message: ["hello", "--message-file", "notes.txt"] })"},
        {"new-alarm --message-file f alpha +1h hi -x",
         R"(NewAlarm { self_id: "alpha", time_spec: "+1h", message_file: Some("f"), message: ["hi", "-x"] })"},
        {"new-alarm alpha +1h -x", nullptr},
        {"new-alarm alpha +1h -- --not-an-option",
         R"(NewAlarm { self_id: "alpha", time_spec: "+1h", message_file: None, message: ["--not-an-option"] })"},
        {"poll alpha",
         R"(Poll { id: "alpha", mode: "listen", setup: false, live: false, psyche: false, timeout: 500, session_id: None, pulse_interval: None })"},
        {"poll alpha listen --live",
         R"(Poll { id: "alpha", mode: "listen", setup: false, live: true, psyche: false, timeout: 500, session_id: None, pulse_interval: None })"},
        {"poll --timeout=20 alpha --session-id s --pulse-interval 7 --psyche --setup",
         R"(Poll { id: "alpha", mode: "listen", setup: true, live: false, psyche: true, timeout: 20, session_id: Some("s"), pulse_interval: Some(7) })"},
        {"deliver bob", R"(Send { target: "bob", from: None, reply_to: None, deferred: false })"},
        {"send bob alice --reply-to carol --deferred",
         R"(Send { target: "bob", from: Some("alice"), reply_to: Some("carol"), deferred: true })"},
        {"ask bob", R"(Ring { target: "bob", from: None })"},
        {"live signoff alpha -m hello", R"(Live { command: Signoff { id: "alpha", has_psyche: None, message: Some("hello") } })"},
        {"live signoff alpha --message=hello yes",
         R"(Live { command: Signoff { id: "alpha", has_psyche: Some("yes"), message: Some("hello") } })"},
        {"_psyche-wrapper alpha 1200 3 main",
         R"(PsycheWrapper { self_id: "alpha", period: 1200, gen: 3, session_name: "main" })"},
        {"_psyche-wrapper alpha 1200 4294967295 main",
         R"(PsycheWrapper { self_id: "alpha", period: 1200, gen: 4294967295, session_name: "main" })"},
        {"hook-idle", "HookIdle"},
        {"live context-save me a -b c", R"(Live { command: ContextSave { self_id: "me", summary: ["a", "-b", "c"] } })"},
        {"live start alpha --period 60", R"(Live { command: Start { id: "alpha", period: Some(60) } })"},
        {"stop --all", R"(Stop { id: None, all: true })"},
        {"doctor --fix", "Doctor { fix: true }"},
        {"_psyche-wrapper alpha 1200 4294967296 main", nullptr},
        {"_psyche-wrapper alpha -5 3 main", nullptr},
        {"_psyche-wrapper alpha +5 3 main", nullptr},
        {"_psyche-wrapper alpha 0x10 3 main", nullptr},
        {"poll --timeout 18446744073709551616 alpha", nullptr},
        {"poll", nullptr},
        {"poll alpha listen extra", nullptr},
        {"poll alpha --bogus", nullptr},
        {"poll alpha --timeout", nullptr},
        {"poll alpha --setup=yes", nullptr},
        {"poll alpha --setup --setup", nullptr},
        {"send bob -m hi", nullptr},
        {"pol alpha", nullptr},
        {"live timed-pulse test-id +1h body", nullptr},
        {"live", nullptr},
        {"", nullptr},
        {"-x", nullptr},
        {"live pulse-wait -5", nullptr},
    };
    for (const auto& row : rows) {
        auto parsed = parse(split(row.line));
        if (row.debug == nullptr) {
            CHECK(!parsed.has_value(), "'", row.line, "' should fail, got ", debug(*parsed));
            // The row "live" passes here although its kind is MissingSubcommand, as
            // help_version_and_listing checks, so is_usage_error() has to hold for that kind too.
            CHECK(parsed.error().is_usage_error(), row.line);
        } else {
            CHECK(parsed.has_value(), "'", row.line, "': ", parsed.error().message);
            // The debug form names the fields, so a value that lands in the wrong field fails as
            // surely as a wrong value.
            CHECK_EQ(debug(*parsed->command), row.debug, row.line);
        }
    }
}

VORN_CASE(cli, bytes_that_are_not_utf8) {
    // The alarm body and the message file reach their handler exactly as typed.
    auto alarm = parse({"vorn", "new-alarm", "alpha", "+1h", "--message-file", "f\xff", "ok", "b\xff"});
    CHECK(alarm.has_value(), alarm.error().message);
    const auto& record = std::get<NewAlarm>(*alarm->command);
    CHECK(record.message == std::vector<std::string>({"ok", "b\xff"}) && record.message_file == std::filesystem::path("f\xff"),
          debug(*alarm));
    // Every other text is refused, and the refusal, which quotes what was typed, is itself valid UTF-8.
    for (std::vector<std::string> line : {std::vector<std::string>{"vorn", "setup", "beta", "m\xff"},
                                          {"vorn", "poll", "--timeout", "1\xff", "alpha"},
                                          {"vorn", "se\xffnd", "alpha"},
                                          {"vorn", "live", "amend-signoff", "alpha", "ok", "\xc3"}}) {
        // The lines put the bad byte in a positional, a number, the command name and a word list.
        // The byte 0xff never occurs in UTF-8; 0xc3 opens a two-byte sequence and here lacks its
        // second byte. In "se\xffnd" the escape ends before the n because n is no hex digit; a
        // letter from a to f there would become part of it.
        auto parsed = parse(line);
        // The failure text prints line[2], so each line needs at least three words.
        CHECK(!parsed && parsed.error().is_usage_error(), line[1], " ", line[2]);
        CHECK(platform::is_valid_utf8(parsed.error().message), parsed.error().message);
    }
}

VORN_CASE(cli, help_version_and_listing) {
    // Version and help come back on the error side of parse(): there is no command to run, and
    // message holds the finished text to print. The literal has to follow kVersion.
    auto version = parse({"vorn", "--version"});
    CHECK(!version && version.error().kind == ParseError::Kind::Version && version.error().message == "vorn 1.9.1\n");
    CHECK(!parse({"vorn", "poll", "-V"}).has_value() && parse({"vorn", "poll", "-V"}).error().is_usage_error(),
          "version is a top-level option only");
    auto top = parse({"vorn", "--help"});
    CHECK(!top && top.error().kind == ParseError::Kind::Help);
    const std::string& text = top.error().message;
    for (const char* hidden : {"signoff", "stash", "reply", "hook-", "_psyche", "_spine", "_touch", "_echo", "deliver", "ask"}) {
        // A listed command begins a line after two blanks, so the search finds entries and not the
        // same word inside an about text. No blank follows the name, which lets a prefix such as
        // "hook-" stand for its whole family.
        CHECK(text.find("\n  " + std::string(hidden)) == std::string::npos, hidden, " must not be listed:\n", text);
    }
    std::size_t last = 0;
    for (const char* shown : {"setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session", "zoq-setup",
                              "reboot", "session-resume", "plugin-session-start", "live", "new-alarm", "list-working",
                              "doctor", "help"}) {
        // The blank after the name keeps "list" from matching the entry of list-working. Comparing
        // with the previous position makes the order of this list part of the test.
        auto at = text.find("\n  " + std::string(shown) + " ");
        CHECK(at != std::string::npos && at >= last, shown, " missing or out of order:\n", text);
        last = at;
    }
    auto poll_help = help_text({"poll"});
    // The grammar's help text already names the default here, so the bracketed form must not be
    // added to it.
    CHECK(poll_help && poll_help->find("TCP accept timeout in milliseconds (default: 500)") != std::string::npos &&
              poll_help->find("[default: 500]") == std::string::npos,
          *poll_help);
    // The word help works at both levels, after the program name and after live.
    CHECK(parse({"vorn", "live", "help", "signoff"}).error().message.find("-m, --message <MESSAGE>") != std::string::npos);
    CHECK(parse({"vorn", "help", "live"}).error().kind == ParseError::Kind::Help);
    auto extra = parse({"vorn", "help", "poll", "extra"});
    CHECK(extra.error().is_usage_error() && extra.error().message.find("'extra'") != std::string::npos,
          extra.error().message);
    auto bare = parse({"vorn", "live"});
    CHECK(bare.error().kind == ParseError::Kind::MissingSubcommand && bare.error().message.find("start") != std::string::npos);
}

namespace {

// Help wraps its lines: compare texts with every run of white space made one blank.
std::string flat(std::string_view text) {
    // Leading white space is dropped because out is still empty, while a run at the end leaves one
    // blank. Blanks and line breaks are folded, so "a\n    b" becomes "a b"; a tab would stay as
    // it is.
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// Counts matches that do not overlap, since the search resumes behind each one: "aaaa" holds "aa"
// twice. The needle must not be empty, or the search would find the same place forever.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace

// Every visible command teaches: the grammar's texts word for word, each positional and each option explained,
// each default shown once, and examples that themselves parse.
VORN_CASE(cli, help_of_every_visible_command_teaches) {
    // A path has one word for a plain command and two for a member of a group; the group itself
    // gets no path of its own.
    std::vector<std::vector<std::string>> paths;
    for (const auto& command : commands()) {
        if (command.hidden) continue;
        if (command.subcommands == nullptr) {
            paths.push_back({std::string(command.name)});
            continue;
        }
        // The hidden mark is looked at on the top level alone; each subcommand of a visible group
        // is taken.
        for (const auto& sub : *command.subcommands) paths.push_back({std::string(command.name), std::string(sub.name)});
    }
    // Fifteen visible commands without subcommands and the thirteen of live. The fixed sum catches
    // a command that became hidden or dropped out of the table, which the loop below would pass
    // over in silence.
    CHECK_EQ(paths.size(), std::size_t(15 + 13));
    for (const auto& path : paths) {
        const std::string shown = path.size() == 1 ? path[0] : path[0] + " " + path[1];
        const CommandInfo* command = find_command(path);
        CHECK(command != nullptr, shown);
        auto text = help_text(path);
        CHECK(text.has_value(), shown);
        const std::string words = flat(*text);
        CHECK(words.find(flat(command->about)) != std::string::npos, shown, ": about text changed:\n", *text);
        // This looks in the unflattened text, because the heading has to stand on a line of its
        // own.
        CHECK(!command->examples.empty() && text->find("\nExamples:\n") != std::string::npos, shown, ":\n", *text);
        for (auto example : command->examples) {
            // Examples are shell lines: take the words after "vorn", up to a pipe or a redirection.
            std::string line(example);
            // Each example has to contain "vorn "; whatever feeds a pipe before it is cut away,
            // and the 5 skips the word with its blank.
            line = line.substr(line.find("vorn ") + 5);
            // Without a redirection find gives npos, and substr keeps the whole line.
            line = line.substr(0, line.find(" <"));
            std::vector<std::string> args{"vorn"};
            std::string word;
            bool quoted = false;
            // The added blank closes the last word, which would otherwise never be pushed. Quotes
            // group words and are dropped themselves: "call bob" now gives the two arguments call
            // bob and now.
            for (char c : line + " ") {
                if (c == '"') {
                    quoted = !quoted;
                } else if (c == ' ' && !quoted) {
                    if (!word.empty()) args.push_back(word);
                    word.clear();
                } else {
                    word += c;
                }
            }
            auto parsed = parse(args);
            // An example may itself ask for help, which parse() reports as an error of kind Help.
            bool is_help = !parsed && parsed.error().kind == ParseError::Kind::Help;
            CHECK(parsed.has_value() || is_help, shown, ": example '", example, "' does not parse: ",
                  parsed ? "" : parsed.error().message);
            CHECK(args[1] == path[0], shown, ": example of another command: ", example);
        }
        for (const auto& arg : command->args) {
            CHECK(!arg.described().empty(), shown, ": ", arg.form, " is not explained");
            // Form and text must stand side by side, so an explanation printed beside another
            // argument fails.
            CHECK(words.find(flat(arg.form) + " " + flat(arg.described())) != std::string::npos, shown, ": ", arg.form,
                  " not shown with its text:\n", *text);
            if (!arg.help.empty()) CHECK(words.find(flat(arg.help)) != std::string::npos, shown, ": ", arg.form);
            if (!arg.default_value.empty()) {
                // The needle has no bracket, so it counts a default named in the grammar's help as
                // well as one that described() adds; zero and two both fail.
                CHECK_EQ(count(words, "default: " + std::string(arg.default_value)), std::size_t(1), shown, " ", arg.form,
                         ":\n", *text);
            }
        }
    }
    // What each command teaches beyond its arguments.
    const std::pair<std::vector<std::string>, std::vector<const char*>> taught[] = {
        {{"send"}, {"standard input"}},
        {{"ring"}, {"standard input"}},
        {{"new-alarm"}, {"+30m", "+2h", "+1h30m", "2026-03-29T15:30:00Z", "2026-03-29T15:30:00 ", "standard input",
                         "MESSAGE words when there are any, else the contents of --message-file, else standard input"}},
        {{"poll"}, {"--setup create the perch", "--live record", "--psyche record"}},
    };
    for (const auto& [path, needles] : taught) {
        auto text = flat(*help_text(path));
        // The needle "2026-03-29T15:30:00 " ends in a blank to demand the form without the Z too;
        // flattening leaves a blank there even when the help breaks its line at that point.
        for (const char* needle : needles) CHECK(text.find(needle) != std::string::npos, path[0], " lacks '", needle, "'");
    }
}

// The closing section names the visible commands that do not run, a group whose commands all do not run once, and
// never a hidden command; with nothing missing there is no section.
VORN_CASE(cli, help_names_what_this_build_does_not_run) {
    const std::string heading = "Not in this build yet";
    std::vector<std::string> all_live;
    for (const auto& sub : *find_command(std::vector<std::string>{"live"})->subcommands) {
        all_live.push_back("live " + std::string(sub.name));
    }
    // An empty help_of asks for the top-level help. The named texts may stand anywhere in it,
    // while the unnamed ones are looked for from the heading on, since the listing above may
    // rightly contain them.
    struct Row {
        std::vector<std::string> help_of;
        std::vector<std::string> missing;
        std::vector<const char*> named, unnamed;
    };
    std::vector<std::string> some{"reboot", "signoff", "_echo-commune", "live start", "live revive"};
    std::vector<std::string> most = all_live;
    most.insert(most.end(), {"zoq-setup", "hook-idle"});
    // With some missing, the top level names reboot and two live commands, the help of live names
    // just its own two, and the help of reboot or live start speaks of that command alone. The
    // help of live stop, which is not in the list, gets no section. With most, all of live is
    // missing and shrinks to one entry.
    const Row rows[] = {
        {{}, some, {"reboot, live start, live revive"}, {"signoff", "_echo", "zoq-setup"}},
        {{}, most, {"zoq-setup, live (all its commands)"}, {"live start", "hook-idle"}},
        {{"live"}, some, {"live start, live revive"}, {"reboot", "live stop"}},
        {{"reboot"}, some, {"'vorn reboot' parses, but says so"}, {}},
        {{"live", "start"}, some, {"'vorn live start' parses"}, {}},
        {{"live", "stop"}, some, {}, {heading.c_str()}},
        {{}, {}, {}, {heading.c_str()}},
    };
    for (const auto& row : rows) {
        auto text = help_text(row.help_of, row.missing);
        CHECK(text.has_value());
        const std::string words = flat(*text);
        for (const char* needle : row.named) {
            CHECK(words.find(heading) != std::string::npos && words.find(needle) != std::string::npos, needle, ":\n", *text);
        }
        // Without the heading find gives npos, which substr would answer with an exception; min
        // turns it into the length, so the section is empty and no unnamed text can be found in
        // it.
        auto section = words.substr(std::min(words.size(), words.find(heading)));
        for (const char* needle : row.unnamed) CHECK(section.find(needle) == std::string::npos, needle, ":\n", *text);
    }
    // parse() shows the same help as help_text().
    CHECK_EQ(parse({"vorn", "--help"}, some).error().message, *help_text({}, some));
    CHECK_EQ(parse({"vorn", "reboot", "-h"}, some).error().message, *help_text({"reboot"}, some));
}

VORN_CASE(cli, every_table_row_builds_its_own_variant) {
    // Each line carries the fewest arguments its command accepts. A new alternative in CliCommand
    // or LiveCommand needs a row here, as nothing in this case counts them.
    const std::pair<const char*, const char*> rows[] = {
        {"setup a", "Setup"}, {"poll a", "Poll"}, {"send a", "Send"}, {"ring a", "Ring"}, {"list", "List"},
        {"whoami", "Whoami"}, {"stop", "Stop"}, {"cleanup-session", "CleanupSession"}, {"zoq-setup", "ZoqSetup"},
        {"reboot", "Reboot"}, {"signoff a", "Signoff"}, {"stash a", "Stash"}, {"reply a", "Reply"},
        {"session-resume", "SessionResume"}, {"plugin-session-start", "PluginSessionStart"},
        {"new-alarm a b", "NewAlarm"}, {"hook-subagent-start", "HookSubagentStart"},
        {"hook-subagent-stop", "HookSubagentStop"}, {"list-working", "ListWorking"},
        {"_psyche-wrapper a 1 2 s", "PsycheWrapper"}, {"_spine-wrapper a b", "SpineWrapper"},
        {"_touch-wrapper a b", "TouchWrapper"}, {"hook-check", "HookCheck"}, {"hook-idle", "HookIdle"},
        {"hook-prompt", "HookPrompt"}, {"doctor", "Doctor"}, {"_echo-commune a b c", "EchoCommune"},
        {"live start a", "Live { command: Start"}, {"live stop", "Live { command: Stop"}, {"live list", "Live { command: List"},
        {"live commune", "Live { command: Commune"}, {"live pulse-wait 1", "Live { command: PulseWait"},
        {"live list-psyches", "Live { command: ListPsyches"}, {"live context-save a", "Live { command: ContextSave"},
        {"live psyche-download", "Live { command: PsycheDownload"}, {"live clear-psyche", "Live { command: ClearPsyche"},
        {"live revive a", "Live { command: Revive"}, {"live boot-spine a", "Live { command: BootSpine"},
        {"live signoff a", "Live { command: Signoff"}, {"live amend-signoff a", "Live { command: AmendSignoff"},
    };
    for (const auto& [line, variant] : rows) {
        auto parsed = parse(split(line));
        CHECK(parsed.has_value(), line, ": ", parsed.error().message);
        // Only the front is compared, because the fields are of no interest here. "List" would
        // therefore also accept a ListWorking record; the command_path() check below tells the two
        // apart.
        CHECK(debug(*parsed->command).starts_with(variant), line, " built ", debug(*parsed->command));
        // Named as typed: the words before the arguments, aliases resolved.
        std::string typed = std::string(line).substr(0, std::string(line).find(' '));
        // The search from 5 on skips the blank after live: "live start a" gives "live start", and
        // "live stop", with no further blank, stays whole.
        if (typed == "live") typed = std::string(line).substr(0, std::string(line).find(' ', 5));
        CHECK_EQ(command_path(*parsed->command), typed, line);
    }
}

}  // namespace cli::tests
