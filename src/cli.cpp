// Table-driven parser for vorn's grammar. The tables mirror the grammar exactly (names, variants, hidden flags,
// aliases, about texts, argument forms, types, defaults, help texts); the records of cli.hpp are built from the
// values parsed against them, field by field, by name. Beside the grammar's own texts each row carries ours: a note
// per argument the grammar leaves unexplained, what the command does, and examples. Help, the man page and the
// shell completion are all made from these rows.
#include "cli.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "platform/platform.hpp"

namespace cli {

// Takes the text between "--" and the next blank. "-m, --message <MESSAGE>" gives "message", and
// "--all" gives "all" because find() returns npos there and substr then runs to the end. A
// positional form such as "<ID>" has no "--" and gives an empty view. The view points into form,
// so it lives as long as the text behind the row.
std::string_view ArgInfo::long_name() const {
    auto at = form.find("--");
    if (at == std::string_view::npos) return {};
    auto name = form.substr(at + 2);
    return name.substr(0, name.find(' '));
}

// '\0' stands for "no short name". "-m, --message <MESSAGE>" gives 'm'; "--all" is turned away by
// the second test, and "<ID>" by the first. A row that starts with a single dash must have a
// letter after it, since form[1] is read without a length check.
char ArgInfo::short_name() const { return form.starts_with("-") && !form.starts_with("--") ? form[1] : '\0'; }

// The name between the first bracket pair, angle or square: "--period <PERIOD>" gives "PERIOD" and
// "[SUMMARY]..." gives "SUMMARY", without the dots. A flag such as "--all" has no bracket and
// gives an empty view.
std::string_view ArgInfo::value_name() const {
    auto open = form.find_first_of("<[");
    if (open == std::string_view::npos) return {};
    auto close = form.find_first_of(">]", open);
    return form.substr(open + 1, close - open - 1);
}

// The grammar's help text wins over our note, which steps in when help is empty. A default is
// appended in brackets: the mode of 'vorn setup' reads "a word kept in the perch's record
// [default: listen]".
std::string ArgInfo::described() const {
    std::string text(help.empty() ? note : help);
    if (default_value.empty()) return text;
    // The grammar's help text of --timeout names its default itself; saying it twice would only be noise.
    if (text.find("(default: " + std::string(default_value) + ")") != std::string::npos) return text;
    // The separating blank is left out when there is neither help nor note, so a row with just a
    // default would read "[default: x]".
    return text + (text.empty() ? "" : " ") + "[default: " + std::string(default_value) + "]";
}

// Decides whether usage_line prints "[OPTIONS]". The built-in -h is not a row in args, so a
// command with positionals alone counts as having no options.
bool CommandInfo::has_options() const {
    return std::any_of(args.begin(), args.end(), [](const ArgInfo& a) { return a.is_option(); });
}

namespace {

using Type = ArgType;
using Arg = ArgInfo;
using Command = CommandInfo;

// Notes shared by several rows.
constexpr std::string_view kPerchId = "a perch name: 1 to 64 ASCII letters, digits, '-' or '_'";

// Row order matters: a row's position is the index of its alternative in LiveCommand, both when
// build() makes the record and when command_path() names it. A row reads name, hidden, alias,
// about, arguments, details, examples; an argument reads field, form, type, default, help, note.
// The field text has to equal a field name of the record, since build_record() matches by that
// name.
const std::vector<Command>& live_commands() {
    // Built on the first call and kept until the process exits, so the references and row pointers
    // handed out by find_in() and find_command() stay valid. The vector is const, and nothing can
    // move its rows.
    static const std::vector<Command> table = {
        {"start", false, "", "Start a live agent",
         {{"id", "<ID>", Type::Text, "", "", "the live agent's perch"},
          {"period", "--period <PERIOD>", Type::OptU64, "", "", "the pulse period in seconds"}},
         "", {"vorn live start alpha", "vorn live start alpha --period 1200"}},
        {"stop", false, "", "Stop a live agent or all live agents",
         {{"id", "[ID]", Type::OptText, "", "", "the live agent to stop"},
          {"all", "--all", Type::Flag, "", "", "stop every live agent"}},
         "", {"vorn live stop alpha", "vorn live stop --all"}},
        {"list", false, "", "List live agents", {}, "", {"vorn live list"}},
        {"commune", false, "", "Send a communal update (reads message body from stdin)",
         {{"self_id", "[SELF_ID]", Type::OptText, "", "", "your live agent's perch"}},
         "", {"echo \"tests pass again\" | vorn live commune alpha"}},
        {"pulse-wait", false, "", "Wait for a pulse", {{"seconds", "<SECONDS>", Type::U64, "", "", "how long to wait, in seconds"}},
         "", {"vorn live pulse-wait 600"}},
        {"list-psyches", false, "", "List psyche processes", {}, "", {"vorn live list-psyches"}},
        {"context-save", false, "", "Save context for a live agent",
         {{"self_id", "<SELF_ID>", Type::Text, "", "", "your live agent's perch"},
          {"summary", "[SUMMARY]...", Type::Words, "", "", "the summary, as words (every later word belongs to it)"}},
         "", {"vorn live context-save alpha parser done, tests next"}},
        {"psyche-download", false, "", "Download psyche state",
         {{"self_id", "[SELF_ID]", Type::OptText, "", "", "your live agent's perch"}}, "", {"vorn live psyche-download alpha"}},
        {"clear-psyche", false, "", "Clear psyche state",
         {{"self_id", "[SELF_ID]", Type::OptText, "", "", "your live agent's perch"}}, "", {"vorn live clear-psyche alpha"}},
        {"revive", false, "", "Revive a live agent",
         {{"id", "<ID>", Type::Text, "", "", "the live agent's perch"},
          {"period", "--period <PERIOD>", Type::OptU64, "", "", "the pulse period in seconds"}},
         "", {"vorn live revive alpha --period 1200"}},
        {"boot-spine", false, "", "Start the Spine supervisor", {{"id", "<ID>", Type::Text, "", "", "the Spine's perch"}},
         "", {"vorn live boot-spine spine"}},
        {"signoff", false, "", "Graceful signoff with INIT_SIGNOFF",
         {{"id", "<ID>", Type::Text, "", "", "the live agent's perch"},
          {"has_psyche", "[HAS_PSYCHE]", Type::OptText, "", "", "whether the agent has a psyche companion"},
          {"message", "-m, --message <MESSAGE>", Type::OptText, "", "Optional final commune message bundled with signoff"}},
         "", {"vorn live signoff alpha -m \"done for today\""}},
        {"amend-signoff", false, "", "Amend Psyche context after signoff with additional notes",
         {{"self_id", "<SELF_ID>", Type::Text, "", "", "the signed-off agent's perch"},
          {"message", "[MESSAGE]...", Type::Words, "", "", "the notes, as words (every later word belongs to them)"}},
         "", {"vorn live amend-signoff alpha the deploy is still pending"}},
    };
    return table;
}

// Follows the same rules as live_commands(), with row positions matching the alternatives of
// CliCommand. The "live" row is the one that ends in a sub-command table; that pointer is what
// sends parse() to parse_live(). Hidden rows still parse and still have help, but the listings
// skip them.
const std::vector<Command>& top_commands() {
    // Initialising this table calls live_commands() for the "live" row, so the live table is
    // complete before this one is. The dependency runs one way: live_commands() must not call back
    // into this function while it is being built.
    static const std::vector<Command> table = {
        {"setup", false, "", "Register a perch (listener inbox)",
         {{"id", "<ID>", Type::Text, "", "", kPerchId},
          {"mode", "[MODE]", Type::Text, "listen", "", "a word kept in the perch's record"}},
         "Creates the perch ID below the vorn home: its directory, its message spool and its record, and marks it "
         "ready. The perch belongs to the session in VORN_SESSION_ID when that is set. Prints the perch's directory. "
         "Running it again keeps what is there.",
         {"vorn setup alpha"}},
        {"poll", false, "", "Poll for incoming messages",
         {{"id", "<ID>", Type::Text, "", "", "the perch to wait on (see 'vorn setup')"},
          {"mode", "[MODE]", Type::Text, "listen", "", "kept in the perch's record when --setup creates it"},
          {"setup", "--setup", Type::Flag, "", "", "create the perch first when it does not exist"},
          {"live", "--live", Type::Flag, "", "", "record the perch as a live agent's perch"},
          {"psyche", "--psyche", Type::Flag, "", "", "record the perch as a psyche companion's perch"},
          {"timeout", "--timeout <TIMEOUT>", Type::U64, "500", "TCP accept timeout in milliseconds (default: 500)"},
          {"session_id", "--session-id <SESSION_ID>", Type::OptText, "",
           "Use this session ID instead of generating one (accepts Claude Code UUID)"},
          {"pulse_interval", "--pulse-interval <PULSE_INTERVAL>", Type::OptU64, "",
           "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"}},
         "Waits on the perch ID until mail arrives, prints the waiting messages, each under a line "
         "'--- [INCOMING] message from <sender> ---', and exits 0. Alarms of the perch that fall due meanwhile "
         "arrive as messages from the perch itself. A perch has one listener at a time; Ctrl-C ends the wait with "
         "status 1.",
         {"vorn poll alpha", "vorn poll alpha --pulse-interval 600", "vorn poll alpha --setup --session-id \"$VORN_SESSION_ID\""}},
        {"send", false, "deliver", "Send a message to a target perch (fire-and-forget)",
         {{"target", "<TARGET>", Type::Text, "", "", "the perch that receives the message"},
          {"from", "[FROM]", Type::OptText, "", "", "the sender TARGET sees, and where its replies go"},
          {"reply_to", "--reply-to <REPLY_TO>", Type::OptText, "", "Reply to a sender (formerly standalone reply command)"},
          {"deferred", "--deferred", Type::Flag, "",
           "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"}},
         "The body is read from standard input; trailing line breaks are dropped and an empty body sends nothing. "
         "The message is stored in TARGET's spool first, then TARGET's listener is woken when one waits: nothing is "
         "lost when nobody listens. With --reply-to the message is sent as coming from REPLY_TO.",
         {"echo \"build is green\" | vorn send alpha bob", "vorn send alpha bob --deferred < notes.txt"}},
        {"ring", false, "ask", "Send a message and wait for reply (alias: ask)",
         {{"target", "<TARGET>", Type::Text, "", "", "the perch that receives the message"},
          {"from", "[FROM]", Type::OptText, "", "",
           "your own perch, on which the reply is awaited; may be left out when VORN_SESSION_ID owns exactly one perch"}},
         "The body is read from standard input, as for 'vorn send'. Sends it to TARGET as FROM, then waits on FROM's "
         "perch for the first reply, prints it and exits 0.",
         {"echo \"is the build green?\" | vorn ring bob alpha"}},
        {"list", false, "", "List active perches", {{"online", "--online", Type::Flag, "", "Show only online perches"}},
         "One row per perch: its state, its process, its session, the messages waiting and whether it listens.",
         {"vorn list", "vorn list --online"}},
        {"whoami", false, "", "Identify which active perch belongs to this session", {},
         "Prints the perches whose record names the session in VORN_SESSION_ID; fails when none does.",
         {"vorn whoami"}},
        {"stop", false, "", "Stop a perch or all perches",
         {{"id", "[ID]", Type::OptText, "", "", "the perch to stop"},
          {"all", "--all", Type::Flag, "", "", "stop every perch instead"}},
         "Ends the listening process of the perch and removes its ready marker; its messages stay in the spool. Give "
         "either ID or --all.",
         {"vorn stop alpha", "vorn stop --all"}},
        {"cleanup-session", false, "", "Clean up a session",
         {{"session_id", "[SESSION_ID]", Type::OptText, "", "", "the Claude Code session whose perches go"}},
         "Stops the perches of a session and removes their markers; psyche perches are spared. Without SESSION_ID it "
         "is the session in VORN_SESSION_ID. As the host's SessionEnd hook it takes the session from the JSON "
         "payload on standard input.",
         {"vorn cleanup-session \"$VORN_SESSION_ID\""}},
        {"zoq-setup", false, "", "Set up ZOQ workflow", {}, "", {"vorn zoq-setup"}},
        {"reboot", false, "", "Reboot an agent", {{"id", "[ID]", Type::OptText, "", "", "the agent's perch"}}, "",
         {"vorn reboot alpha"}},
        {"signoff", true, "", "Deprecated: use `live signoff` instead",
         {{"id", "<ID>", Type::Text}, {"has_psyche", "[HAS_PSYCHE]", Type::OptText}}},
        {"stash", true, "", "Deprecated: use signoff instead",
         {{"id", "<ID>", Type::Text}, {"has_psyche", "[HAS_PSYCHE]", Type::OptText}}},
        {"reply", true, "", "Deprecated: use `send --reply-to` instead",
         {{"sender", "<SENDER>", Type::Text}, {"my_id", "[MY_ID]", Type::OptText}}},
        {"session-resume", false, "", "Resume a session", {},
         "Retires the old working perches of a session and lists its perches. The session comes from the host's "
         "JSON payload on standard input, else from VORN_SESSION_ID. Exits 0 whatever happens.",
         {"vorn session-resume < payload.json"}},
        {"plugin-session-start", false, "", "Plugin SessionStart hook handler (env var injection + session-resume)", {},
         "Run by the Claude Code plugin when a session starts, with the host's JSON payload on standard input: "
         "exports VORN and VORN_SESSION_ID for the session's shell, brings the host's settings up to date, resumes "
         "the session and hands its waiting mail to the model. Exits 0 whatever happens.",
         {"vorn plugin-session-start < payload.json"}},
        {"live", false, "", "Live agent subcommands", {}, "", {"vorn live list", "vorn live help start"},
         &live_commands()},
        {"new-alarm", false, "",
         "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $VORN "
         "because the Self listener owns firing. See Phase 18.7)",
         {{"self_id", "<SELF_ID>", Type::Text, "", "", "your own perch, which gets the alarm"},
          {"time_spec", "<TIME_SPEC>", Type::Text, "", "", "when it falls due, in one of the forms above"},
          {"message_file", "--message-file <MESSAGE_FILE>", Type::OptPath, "",
           "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when set. "
           "Positional message args still win over both (MSYS-safe transports, D-14)"},
          {"message", "[MESSAGE]...", Type::RawWords, "", "", "the body, as words"}},
         "When the alarm falls due its body arrives in the perch's spool as a message from the perch itself.\n\n"
         "TIME_SPEC is one of:\n"
         "  +30m, +2h, +1h30m     minutes, hours, or both, from now\n"
         "  2026-03-29T15:30:00Z  an RFC 3339 time, with Z or an offset such as +02:00\n"
         "  2026-03-29T15:30:00   a local time\n\n"
         "The body is the MESSAGE words when there are any, else the contents of --message-file, else standard "
         "input. After the first MESSAGE word every word belongs to the body, even one that looks like an option, "
         "so put --message-file before the words.",
         {"vorn new-alarm alpha +1h30m check the deploy", "vorn new-alarm alpha 2026-03-29T15:30:00Z --message-file notes.txt",
          "echo \"standup\" | vorn new-alarm alpha +30m"}},
        {"hook-subagent-start", true, "", "Hidden: SubagentStart hook handler (reads stdin JSON)", {}},
        {"hook-subagent-stop", true, "", "Hidden: SubagentStop hook handler (reads stdin JSON)", {}},
        {"list-working", false, "", "List active working perches",
         {{"self_id", "[SELF_ID]", Type::OptText, "", "", "show only the working perches of this parent perch"}},
         "Working perches belong to a session's sub-agents and are named <parent>-w<N>. The listing has the columns "
         "of 'vorn list'.",
         {"vorn list-working", "vorn list-working alpha"}},
        {"_psyche-wrapper", true, "", "Hidden: Psyche wrapper loop (spawned by live start)",
         {{"self_id", "<SELF_ID>", Type::Text},
          {"period", "<PERIOD>", Type::U64},
          {"gen", "<GEN>", Type::U32},
          {"session_name", "<SESSION_NAME>", Type::Text}}},
        {"_spine-wrapper", true, "", "Hidden: Spine wrapper loop (spawned by boot-spine)",
         {{"spine_id", "<SPINE_ID>", Type::Text}, {"touch_id", "<TOUCH_ID>", Type::Text}}},
        {"_touch-wrapper", true, "", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
         {{"spine_id", "<SPINE_ID>", Type::Text}, {"touch_id", "<TOUCH_ID>", Type::Text}}},
        {"hook-check", true, "", "Hidden: PreToolUse hook handler (reads stdin JSON)", {}},
        {"hook-idle", true, "", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)", {}},
        {"hook-prompt", true, "", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)", {}},
        {"doctor", false, "", "Run diagnostic checks on vorn/kiv health",
         {{"fix", "--fix", Type::Flag, "", "Auto-fix issues (clean stale perches, registry entries)"}},
         "Checks the registry, every perch and the alarm files for stale or damaged entries and names each problem; "
         "with --fix it repairs what it safely can. Exits 1 when a problem is left.",
         {"vorn doctor", "vorn doctor --fix"}},
        {"_echo-commune", true, "", "Hidden: Echo commune handler (spawned by Stop hook)",
         {{"session_uuid", "<SESSION_UUID>", Type::Text},
          {"self_id", "<SELF_ID>", Type::Text},
          {"psyche_id", "<PSYCHE_ID>", Type::Text}}},
    };
    return table;
}

// 28 and 13 are also the row counts of the two tables. These lines check the variants, not the
// vectors, so a new command needs its record in the variant, a row at the same position in the
// table, and the number raised here.
static_assert(std::variant_size_v<CliCommand> == 28);
static_assert(std::variant_size_v<LiveCommand> == 13);

// ---- parsed values ----

using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>>;
using Values = std::vector<Value>;  // one per Arg of the command

// Looks a word up by name or alias, so "ask" finds the "ring" row. The position is written to
// *index on a hit and left alone on a miss; callers pass it on to build() as the variant index.
// Hidden rows are found like the others.
const Command* find_in(const std::vector<Command>& table, std::string_view word, std::size_t* index) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The alias test checks for an empty alias first, because most rows have none: without it
        // an empty word, as in vorn "", would match the first such row.
        if (table[i].name == word || (!table[i].alias.empty() && table[i].alias == word)) {
            *index = i;
            return &table[i];
        }
    }
    return nullptr;
}

// Strict unsigned decimal: digits only, no sign, no blanks, no radix prefix, within `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // Empty text is refused here, since the loop below would otherwise fall through and return 0
    // for it. This is what makes "--period=" an invalid value and not a period of zero.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, as value * 10 + digit <= max is the same as value
        // <= (max - digit) / 10. With max 4294967295 and value 429496729, digit 5 gives a limit of
        // 429496729 and passes; digit 6 gives 429496728 and is refused. The subtraction cannot
        // wrap as long as max is at least 9.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// ---- help ----

constexpr std::size_t kWidth = 80;

// Splits `text` into lines of at most `width` columns at blanks (a longer word stands alone on its line).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    // Collects words greedily, pushing the current line out when the next word no longer fits.
    // Widths are counted in bytes, so a character of several bytes takes up more room than it
    // shows. A line break inside the text is not a separator here; it stays part of its word.
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        auto word = text.substr(pos, end - pos);
        pos = end + 1;
        // Two blanks in a row produce an empty word between them; skipping it folds the run into
        // one blank.
        if (word.empty()) continue;
        // The 1 is the blank that would join the word to the line. At width 80, a line of 74 takes
        // a word of 5 (74 + 1 + 5 = 80) but not one of 6. An empty line accepts a word of whatever
        // length, which is how an overlong word gets its own line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified content, so it has to be cleared before it
            // can serve as the next line.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Empty text still yields one empty line. two_columns() reads lines[0] without a check and
    // depends on this.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    return lines;
}

// Paragraphs are wrapped; lines that begin with a blank are already laid out and stay as they are.
std::string paragraphs(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    // Runs once even for empty text, which comes out as a single line break. After the last
    // paragraph end equals text.size(), so pos becomes size + 2 and the loop stops.
    while (pos <= text.size()) {
        auto end = text.find("\n\n", pos);
        if (end == std::string_view::npos) end = text.size();
        auto paragraph = text.substr(pos, end - pos);
        // Each finished paragraph already ends in a line break, so one more makes the blank line
        // between the two.
        if (!out.empty()) out += "\n";
        // One indented line after the first keeps the whole paragraph as it is. In the details of
        // new-alarm, "TIME_SPEC is one of:" and the forms below it are one such paragraph, so its
        // lines have to be kept short by hand.
        if (paragraph.find("\n ") != std::string_view::npos) {
            out += std::string(paragraph) + "\n";
        } else {
            for (const auto& line : wrap(paragraph, kWidth)) out += line + "\n";
        }
        pos = end + 2;
    }
    return out;
}

// Options are summed up as "[OPTIONS]", while positionals are spelled out by their forms in row
// order: 'vorn poll' gives "Usage: vorn poll [OPTIONS] <ID> [MODE]". With has_subcommands set, the
// rows are not looked at, and a null command makes the sub-command optional in the text.
std::string usage_line(const std::string& path, const Command* command, bool has_subcommands) {
    std::string usage = "Usage: " + path;
    if (has_subcommands) return usage + (command == nullptr ? " [COMMAND]" : " <COMMAND>");
    if (command == nullptr) return usage;
    if (command->has_options()) usage += " [OPTIONS]";
    for (const auto& arg : command->args) {
        if (!arg.is_option()) usage += " " + std::string(arg.form);
    }
    return usage;
}

// Two aligned columns; a right-hand text too long for the line continues below, under its own start. When the
// left column is wide, each text goes below its entry instead, so that it keeps room to read.
std::string two_columns(const std::vector<std::pair<std::string, std::string>>& rows) {
    // A left column of up to 24 bytes keeps the texts beside it. The options of 'vorn poll'
    // include "--pulse-interval <PULSE_INTERVAL>", 37 bytes with its four leading blanks, so that
    // list uses the other layout with its texts at column 10.
    constexpr std::size_t kMaxLeft = 24, kBelow = 10;
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    const bool below = width > kMaxLeft;
    // Two blanks of margin, the column, and two blanks of gap. For 'vorn list' the widest entry is
    // "    --online" at 12 bytes, so the texts start after 16 columns and have 64 left of the 80.
    const std::size_t indent = below ? kBelow : 2 + width + 2;
    std::string out;
    for (const auto& [left, right] : rows) {
        out += "  " + left;
        // Rows without a text print just the left side and no trailing blanks; live_help() uses
        // this to list its examples.
        if (!right.empty()) {
            auto lines = wrap(right, kWidth - indent);
            // Pads a short entry up to the common column: next to a 12-byte entry, "-h, --help"
            // with its 10 bytes gets 12 - 10 + 2 = 4 blanks. In the other layout, the text starts
            // on a new line at the fixed indent.
            out += below ? "\n" + std::string(indent, ' ') : std::string(width - left.size() + 2, ' ');
            out += lines[0];
            for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + std::string(indent, ' ') + lines[i];
        }
        out += "\n";
    }
    return out;
}

// The entries of not_in_build are full command paths without the leading "vorn ", such as "live
// start", and they have to match exactly. An alias or a bare "live" does not cover the commands
// below it.
bool listed_as_missing(const std::vector<std::string>& not_in_build, const std::string& path) {
    return std::find(not_in_build.begin(), not_in_build.end(), path) != not_in_build.end();
}

// The visible commands of `table` (below `prefix`) that this build does not run; a group none of whose
// sub-commands runs is named once.
std::vector<std::string> missing_in(const std::vector<Command>& table, const std::string& prefix,
                                    const std::vector<std::string>& not_in_build) {
    // Calls itself for a row with sub-commands, passing the group's path plus a blank as the
    // prefix, so names come out as "live start". The group's own path is not looked up in
    // not_in_build; what is reported depends on its sub-commands alone.
    std::vector<std::string> names;
    for (const auto& command : table) {
        if (command.hidden) continue;
        std::string path = prefix + std::string(command.name);
        if (command.subcommands != nullptr) {
            auto below = missing_in(*command.subcommands, path + " ", not_in_build);
            auto visible = std::count_if(command.subcommands->begin(), command.subcommands->end(),
                                         [](const Command& c) { return !c.hidden; });
            // Both numbers leave hidden commands out, so they can be compared. With all 13 live
            // commands missing the result is the one entry "live (all its commands)"; with 12
            // missing it is those 12 names. The test for an empty list keeps a group without
            // visible commands from being reported, as 0 would equal 0.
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
    // The text goes straight to the end of a help page, so an empty list must add nothing, not
    // even the heading.
    if (names.empty()) return "";
    std::string out = "\nNot in this build yet (these parse, but say so instead of running):\n";
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The comma is joined to its name before measuring, so it counts towards the width and
        // cannot end up at the start of a line. wrap() would not do here, because a name like
        // "live start" contains a blank and could be split.
        std::string item = names[i] + (i + 1 < names.size() ? "," : "");
        if (!line.empty() && 2 + line.size() + 1 + item.size() > kWidth) {
            out += "  " + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    // The loop writes a line out when the next name does not fit, so the last one is still pending
    // here. It cannot be empty, since there is at least one name.
    return out + "  " + line + "\n";
}

std::string subcommand_listing(const std::vector<Command>& table) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : table) {
        if (!c.hidden) rows.emplace_back(c.name, c.about);
    }
    // "help" has no row in either table: parse() and parse_live() handle the word before they look
    // a command up. The listing therefore adds it by hand.
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    return "Commands:\n" + two_columns(rows);
}

// Dereferences the search result without comparing it to end(), so the top table must keep a row
// named "live".
const Command& live_row() {
    const auto& table = top_commands();
    return *std::find_if(table.begin(), table.end(), [](const Command& c) { return c.name == "live"; });
}

// Takes everything but the fixed lines from the table, so a new visible row shows up here without
// further work. The same text is the answer to plain 'vorn', to 'vorn --help' and to 'vorn help'.
std::string top_help(const std::vector<std::string>& not_in_build) {
    return std::string(kAbout) + "\n\nUsage: vorn [COMMAND]\n\n" + subcommand_listing(top_commands()) +
           "\nOptions:\n" + two_columns({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}}) +
           "\n'vorn help <COMMAND>' shows what a command does, its arguments and examples.\n" +
           missing_section(missing_in(top_commands(), "", not_in_build));
}

// Serves as the page of the one command group. The "live " prefix passed to missing_in() must keep
// its blank, because the paths in not_in_build are compared as a whole.
std::string live_help(const std::vector<std::string>& not_in_build) {
    const Command& live = live_row();
    return std::string(live.about) + "\n\n" + usage_line("vorn live", &live, true) + "\n\n" +
           subcommand_listing(live_commands()) + "\nOptions:\n" + two_columns({{"-h, --help", "Print help"}}) +
           "\nExamples:\n" + two_columns({{"vorn live list", ""}, {"vorn live help start", ""}}) +
           missing_section(missing_in(live_commands(), "live ", not_in_build));
}

// Expects path to start with "vorn ", as its last check cuts those five characters off before the
// lookup. Callers build it from the row's own name, so the help asked for under the alias "ask" is
// headed "vorn ring".
std::string command_help(const std::string& path, const Command& command, const std::vector<std::string>& not_in_build) {
    std::string out = paragraphs(command.about) + "\n" + usage_line(path, &command, false) + "\n";
    if (!command.details.empty()) out += "\n" + paragraphs(command.details);
    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto& arg : command.args) {
        if (arg.is_option()) {
            // Four blanks take the place of a missing "-x, ", so long names line up whether or not
            // an option has a short one.
            std::string left = arg.short_name() != '\0' ? std::string(arg.form) : "    " + std::string(arg.form);
            options.emplace_back(left, arg.described());
        } else {
            positionals.emplace_back(std::string(arg.form), arg.described());
        }
    }
    // -h is handled by parse_args() and has no row, so it is added here. That also means the
    // options section is never empty.
    options.emplace_back("-h, --help", "Print help");
    if (!positionals.empty()) out += "\nArguments:\n" + two_columns(positionals);
    out += "\nOptions:\n" + two_columns(options);
    if (!command.examples.empty()) {
        out += "\nExamples:\n";
        for (auto example : command.examples) out += "  " + std::string(example) + "\n";
    }
    // The path without "vorn ".
    if (listed_as_missing(not_in_build, path.substr(5))) {
        out += "\nNot in this build yet: '" + path + "' parses, but says so instead of running.\n";
    }
    return out;
}

// The help of a command path, or the first word that names no (further) sub-command.
std::expected<std::string, std::string> help_for(std::span<const std::string> path,
                                                 const std::vector<std::string>& not_in_build) {
    // Resolves at most two words, and the error value is the first word that does not fit: 'vorn
    // help list foo' gives "foo", because "list" has no sub-commands. The callers turn that word
    // into their own message.
    if (path.empty()) return top_help(not_in_build);
    std::size_t index = 0;
    const Command* command = find_in(top_commands(), path[0], &index);
    if (command == nullptr) return std::unexpected(path[0]);
    if (command->subcommands == nullptr) {
        if (path.size() > 1) return std::unexpected(path[1]);
        return command_help("vorn " + std::string(command->name), *command, not_in_build);
    }
    // A group without a further word gets the live page whatever its name, which holds while
    // "live" is the one row with sub-commands.
    if (path.size() == 1) return live_help(not_in_build);
    const Command* sub = find_in(*command->subcommands, path[1], &index);
    if (sub == nullptr) return std::unexpected(path[1]);
    if (path.size() > 2) return std::unexpected(path[2]);
    return command_help("vorn " + std::string(command->name) + " " + std::string(sub->name), *sub, not_in_build);
}

// The text for an error message: bytes that are not UTF-8 become U+FFFD, so the message itself stays text.
std::string shown(std::string_view text) {
    // Goes through the text one character at a time, copying those that are_valid UTF-8 and
    // replacing bytes that are not. It is meant for messages; the parsed values are not passed
    // through it.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The length is guessed from the lead byte alone, and a stray continuation byte (0x80 to
        // 0xBF) counts as length 1. The guess needs no care, because the validity check that
        // follows refuses whatever does not hold up.
        std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (len <= text.size() - i && platform::is_valid_utf8(text.substr(i, len))) {
            out += text.substr(i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte and not by len, so a good character after a broken one
            // survives: the bytes C3 61 become U+FFFD followed by "a".
            ++i;
        }
    }
    return out;
}

// The message may quote words from the command line and goes through shown(); the usage line is
// built from the tables and is used as it is.
ParseError invalid(const std::string& message, const std::string& usage) {
    return ParseError{ParseError::Kind::Invalid,
                      "error: " + shown(message) + "\n\n" + usage + "\n\nFor more information, try '--help'.\n"};
}

ParseError not_utf8(const Arg& arg, const std::string& usage) {
    return invalid("invalid UTF-8 was found in the value of '" + std::string(arg.form) + "'", usage);
}

// Help travels in the error half of std::expected, as does the version text. A caller has to look
// at the kind before it treats a ParseError as a failure.
ParseError help(std::string text) { return ParseError{ParseError::Kind::Help, std::move(text)}; }

// ---- parsing one command's arguments ----

std::expected<Values, ParseError> parse_args(const Command& command, const std::string& path,
                                             std::span<const std::string> words,
                                             const std::vector<std::string>& not_in_build) {
    // Works in two passes: the loop over the words fills one slot per table argument, and the loop
    // after it reports required ones left empty and fills in defaults. A slot that still holds
    // monostate means "not given", and the check for repeated options, the second pass and
    // assign() all rely on that.
    const std::string usage = usage_line(path, &command, false);
    Values values(command.args.size());
    // Maps the n-th positional word to its place in args, since options may stand between
    // positionals. For new-alarm the slots are 0, 1 and 3, because --message-file is argument 2.
    std::vector<std::size_t> positional_slots;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        if (!command.args[i].is_option()) positional_slots.push_back(i);
    }
    std::size_t next_positional = 0;
    // Set by the first word of a list argument. From then on, words with a dash, "--" and "--help"
    // included, are plain list words.
    bool list_started = false;
    // Set by the first "--", which is itself dropped; later words with a dash are then taken as
    // positionals.
    bool options_ended = false;

    // Checks and stores one option, returning the error or nullopt when it went well. `spelled` is
    // the option as the user typed it, without its value.
    auto store_option = [&](std::size_t index, std::optional<std::string_view> value,
                            std::string_view spelled) -> std::optional<ParseError> {
        const Arg& arg = command.args[index];
        // A filled slot means that the option was seen before. Defaults are put in after the loop
        // over the words, so they cannot trip this check.
        if (!std::holds_alternative<std::monostate>(values[index])) {
            return invalid("the argument '" + std::string(arg.form) + "' cannot be used multiple times", usage);
        }
        if (arg.type == Type::Flag) {
            // Reached by a form like "--all=yes". A flag does not take the following word, so a
            // value can only have been attached to it.
            if (value) return invalid("unexpected value '" + std::string(*value) + "' for '" + std::string(spelled) +
                                      "' found; no more were expected", usage);
            values[index] = true;
            return std::nullopt;
        }
        if (!value) {
            return invalid("a value is required for '" + std::string(arg.form) + "' but none was supplied", usage);
        }
        if (arg.type == Type::U64 || arg.type == Type::OptU64 || arg.type == Type::U32) {
            auto n = parse_unsigned(*value, arg.type == Type::U32 ? UINT32_MAX : UINT64_MAX);
            if (!n) return invalid("invalid value '" + std::string(*value) + "' for '" + std::string(arg.form) +
                                   "': expected an unsigned decimal number", usage);
            values[index] = *n;
        } else {
            // Text is checked before it is stored; where must_be_utf8() says no, the bytes are
            // kept as they came.
            if (arg.must_be_utf8() && !platform::is_valid_utf8(*value)) return not_utf8(arg, usage);
            values[index] = std::string(*value);
        }
        return std::nullopt;
    };

    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::string& word = words[w];
        // A lone "-" has size 1 and counts as a positional word. A negative number such as "-5"
        // does look like an option and ends as an unexpected argument.
        bool option_like = !options_ended && !list_started && word.size() > 1 && word[0] == '-';
        if (option_like && word == "--") {
            options_ended = true;
            continue;
        }
        // Words are handled from left to right, so an error in an earlier word is reported before
        // help is seen, while missing arguments do not matter: 'vorn send --help' works without
        // TARGET.
        if (option_like && (word == "-h" || word == "--help")) return std::unexpected(help(command_help(path, command, not_in_build)));
        if (option_like) {
            std::optional<std::size_t> index;
            std::optional<std::string_view> value;
            std::string spelled = word;
            if (word.starts_with("--")) {
                std::string_view body = std::string_view(word).substr(2);
                auto eq = body.find('=');
                std::string_view name = body.substr(0, eq);
                // "--session-id=" gives a value that is empty but present, unlike "--session-id"
                // at the end of the line, which has none. The name ends at the first '=', so the
                // value may contain more of them.
                if (eq != std::string_view::npos) value = body.substr(eq + 1);
                spelled = "--" + std::string(name);
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].is_option() && command.args[i].long_name() == name) index = i;
                }
            } else {
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].short_name() == word[1]) index = i;
                }
                spelled = word.substr(0, 2);
                // Short options are not bundled; what follows the letter is its value. "-mdone"
                // and "-m=done" both give "done", and "-m" alone leaves the value to the next
                // word.
                if (index && word.size() > 2) value = std::string_view(word).substr(word[2] == '=' ? 3 : 2);
            }
            if (!index) return std::unexpected(invalid("unexpected argument '" + spelled + "' found", usage));
            // A flag leaves the next word alone, so in 'vorn stop --all alpha' the word alpha is
            // still the ID. A value that starts with a dash has to be attached, as in
            // "--session-id=-x", because the separate form does not take it.
            if (!value && command.args[*index].type != Type::Flag && w + 1 < words.size()) {
                const std::string& next = words[w + 1];
                // A following option-like word is not taken as the value; a lone "-" is.
                if (!(next.size() > 1 && next[0] == '-')) value = words[++w];
            }
            if (auto error = store_option(*index, value, spelled)) return std::unexpected(*error);
            continue;
        }
        // Also catches words given to a command without positionals, such as 'vorn whoami x'. A
        // list argument does not get here twice, because next_positional stays on it.
        if (next_positional >= positional_slots.size()) {
            return std::unexpected(invalid("unexpected argument '" + word + "' found", usage));
        }
        std::size_t slot = positional_slots[next_positional];
        const Arg& arg = command.args[slot];
        if (arg.must_be_utf8() && !platform::is_valid_utf8(word)) return std::unexpected(not_utf8(arg, usage));
        if (arg.is_list()) {
            // Creates the vector on the first word alone; later words are added to it. The loop
            // leaves the list branch without advancing next_positional, so a list takes the
            // remaining words and has to be the last positional of its command.
            if (!list_started) values[slot] = std::vector<std::string>{};
            list_started = true;
            std::get<std::vector<std::string>>(values[slot]).push_back(word);
            continue;
        }
        if (arg.type == Type::U64 || arg.type == Type::U32) {
            auto n = parse_unsigned(word, arg.type == Type::U32 ? UINT32_MAX : UINT64_MAX);
            if (!n) {
                return std::unexpected(invalid("invalid value '" + word + "' for '" + std::string(arg.form) +
                                               "': expected an unsigned decimal number" +
                                               (arg.type == Type::U32 ? " in 0..=4294967295" : ""), usage));
            }
            values[slot] = *n;
        } else {
            values[slot] = word;
        }
        ++next_positional;
    }

    // Gathers the missing arguments so that one message names them together: 'vorn new-alarm'
    // without words lists both <SELF_ID> and <TIME_SPEC>.
    std::string missing;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const Arg& arg = command.args[i];
        if (!std::holds_alternative<std::monostate>(values[i])) continue;
        if (arg.is_required()) {
            missing += "\n  " + std::string(arg.form);
        } else if (!arg.default_value.empty()) {
            // A default is text in the table and must end up in the type assign() reads: "500" for
            // --timeout becomes the number 500, "listen" stays a string. The result is
            // dereferenced unchecked, so a U64 default has to be a plain decimal number.
            if (arg.type == Type::U64) {
                values[i] = *parse_unsigned(arg.default_value, UINT64_MAX);
            } else {
                values[i] = std::string(arg.default_value);
            }
        }
    }
    if (!missing.empty()) {
        return std::unexpected(invalid("the following required arguments were not provided:" + missing, usage));
    }
    // Flags, lists and optional arguments that were not given are still monostate here; assign()
    // decides what that means for the member.
    return values;
}

// ---- building the records ----

struct BuildError {
    // Without the "error: " prefix and the final line break, which from_build() and parse_live()
    // add.
    std::string message;
};

// Moves one parsed value into a record member, picking the conversion by the member's type. An
// absent value is an error for a plain string or number, false for a bool, and leaves optionals
// and vectors as they were. The table's type must agree with the member: std::get throws
// std::bad_variant_access when the slot holds another alternative.
template <class M>
std::expected<void, BuildError> assign(M& member, const Value& value, std::string_view field) {
    bool absent = std::holds_alternative<std::monostate>(value);
    if constexpr (std::is_same_v<M, std::string>) {
        if (absent) return std::unexpected(BuildError{"the following required argument was not provided: " + std::string(field)});
        member = std::get<std::string>(value);
    } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
        if (!absent) member = std::get<std::string>(value);
    } else if constexpr (std::is_same_v<M, bool>) {
        member = !absent && std::get<bool>(value);
    } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::uint32_t>) {
        if (absent) return std::unexpected(BuildError{"the following required argument was not provided: " + std::string(field)});
        // Numbers are parsed as 64 bits. For a 32-bit member the cast loses nothing as long as its
        // row has type U32, since parse_args() then refuses values above 4294967295.
        member = static_cast<M>(std::get<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
        if (!absent) member = std::get<std::uint64_t>(value);
    } else if constexpr (std::is_same_v<M, std::optional<std::filesystem::path>>) {
        if (!absent) member = std::filesystem::path(std::get<std::string>(value));
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (!absent) member = std::get<std::vector<std::string>>(value);
    } else if constexpr (std::is_same_v<M, LiveCommand>) {
        // `live` is parsed through its own table; reaching here means no sub-command was chosen.
        return std::unexpected(BuildError{"a subcommand is required but one was not provided"});
    } else {
        // The condition depends on M, so it fires when a record uses a type without a branch
        // above, and not when the template is merely read.
        static_assert(sizeof(M) == 0, "unsupported field type");
    }
    return {};
}

// Walks the record's fields() tuple, where each entry has a name and a member pointer, and finds
// the value by that name. values[i] belongs to command.args[i], so both must come from the same
// parse_args() call. The order of the rows' arguments is free to differ from that of the fields.
template <class T>
std::expected<T, BuildError> build_record(const Command& command, const Values& values) {
    T record{};
    std::optional<BuildError> error;
    std::apply(
        [&](const auto&... field) {
            // For a record without fields the pack is empty and the lambda goes unused, hence the
            // attribute.
            [[maybe_unused]] auto one = [&](const auto& f) {
                // A fold over the comma operator cannot be left early, so after the first error
                // the remaining fields return at once and that error is the one reported.
                if (error) return;
                for (std::size_t i = 0; i < command.args.size(); ++i) {
                    if (command.args[i].field != f.name) continue;
                    if (auto done = assign(record.*(f.member), values[i], f.name); !done) error = done.error();
                    return;
                }
                // Reached when no row argument carries the field's name. Renaming a record field
                // without its table entry therefore shows up at run time, when that command is
                // parsed.
                error = BuildError{"the following required argument was not provided: " + std::string(f.name)};
            };
            (one(field), ...);
        },
        T::fields());
    if (error) return std::unexpected(*error);
    return record;
}

// Turns the run-time index into a compile-time type: there is one builder function per
// alternative, and the index selects it. Its row must therefore stand at the same position as its
// record in the variant.
template <class Variant, std::size_t... I>
std::expected<Variant, BuildError> build_variant(std::size_t index, const Command& command, const Values& values,
                                                 std::index_sequence<I...>) {
    using Builder = std::expected<Variant, BuildError> (*)(const Command&, const Values&);
    // The unary plus turns each lambda, which captures nothing, into a plain function pointer, so
    // that the builders share one array type.
    static constexpr std::array<Builder, sizeof...(I)> builders = {
        +[](const Command& c, const Values& v) -> std::expected<Variant, BuildError> {
            auto record = build_record<std::variant_alternative_t<I, Variant>>(c, v);
            if (!record) return std::unexpected(record.error());
            return Variant(std::in_place_index<I>, std::move(*record));
        }...};
    // No bounds check: index has to come from find_in() on the table that belongs to this variant.
    return builders[index](command, values);
}

// Supplies the index sequence 0 to N-1 for the variant's N alternatives, so callers name just the
// variant type.
template <class Variant>
std::expected<Variant, BuildError> build(std::size_t index, const Command& command, const Values& values) {
    return build_variant<Variant>(index, command, values, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// A BuildError carries no usage line, so the message ends after its text, unlike those made by
// invalid().
std::expected<Cli, ParseError> from_build(std::expected<CliCommand, BuildError> built) {
    if (!built) return std::unexpected(ParseError{ParseError::Kind::Invalid, "error: " + built.error().message + "\n"});
    return Cli{std::move(*built)};
}

// Gets the words after "live" and follows the steps of parse(), with the live table and the live
// help in their place. The result is a LiveCommand wrapped in a Live record.
std::expected<Cli, ParseError> parse_live(std::span<const std::string> words, const std::vector<std::string>& not_in_build) {
    const auto& table = live_commands();
    const std::string usage = "Usage: vorn live <COMMAND>";
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, live_help(not_in_build)});
    const std::string& first = words[0];
    if (first == "-h" || first == "--help") return std::unexpected(help(live_help(not_in_build)));
    if (first == "help") {
        std::vector<std::string> path{"live"};
        // Puts "live" in front of the rest, so 'vorn live help start' and 'vorn help live start'
        // take the same way through help_for(). Without a further word the path is just "live",
        // which gives the group's page.
        path.insert(path.end(), words.begin() + 1, words.end());
        auto text = help_for(path, not_in_build);
        if (!text) return std::unexpected(invalid("unrecognized subcommand '" + text.error() + "'", usage));
        return std::unexpected(help(*text));
    }
    std::size_t index = 0;
    const Command* sub = find_in(table, first, &index);
    if (sub == nullptr) {
        if (first.size() > 1 && first[0] == '-') return std::unexpected(invalid("unexpected argument '" + first + "' found", usage));
        return std::unexpected(invalid("unrecognized subcommand '" + first + "'", usage));
    }
    auto values = parse_args(*sub, "vorn live " + std::string(sub->name), words.subspan(1), not_in_build);
    if (!values) return std::unexpected(values.error());
    auto live = build<LiveCommand>(index, *sub, *values);
    if (!live) return std::unexpected(ParseError{ParseError::Kind::Invalid, "error: " + live.error().message + "\n"});
    // The Live record is put together directly here and does not pass through build_record(),
    // because its one value is a whole sub-command and not a table argument.
    return Cli{CliCommand(std::in_place_type<Live>, Live{std::move(*live)})};
}

// ---- debug form ----

void debug_value(std::string& out, const std::string& v) { out += common::text::debug_quote(v); }
// Flags print as bare words, while strings go through debug_quote(); a text "true" and a set flag
// thus stay distinct in the output.
void debug_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void debug_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void debug_value(std::string& out, const std::filesystem::path& v) { out += common::text::debug_quote(v.string()); }
// Declared ahead because the two depend on each other: debug_record() prints the member of Live
// through this overload, and its definition below calls debug_record() for the chosen sub-command.
void debug_value(std::string& out, const LiveCommand& v);
// The inner value goes through the overload for its own type, so a given text prints as Some(...)
// around its quoted form and an absent one as None.
template <class T>
void debug_value(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    debug_value(out, *v);
    out += ")";
}
void debug_value(std::string& out, const std::vector<std::string>& v) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        debug_value(out, v[i]);
    }
    out += "]";
}

// Prints a record as its name and its fields in the order of fields(), for example Name { a: 1, b:
// None }. A record without fields prints as its name alone, without braces.
template <class T>
void debug_record(std::string& out, const T& record) {
    out += T::kName;
    bool first = true;
    std::apply(
        [&](const auto&... field) {
            [[maybe_unused]] auto one = [&](const auto& f) {
                // The opening brace is written by the first field, so it appears just when there
                // is a field to show; the check after the loop closes it under the same condition.
                out += first ? " { " : ", ";
                first = false;
                out += f.name;
                out += ": ";
                debug_value(out, record.*(f.member));
            };
            (one(field), ...);
        },
        T::fields());
    if (!first) out += " }";
}

void debug_value(std::string& out, const LiveCommand& v) {
    std::visit([&](const auto& record) { debug_record(out, record); }, v);
}

}  // namespace

// Expects the program name in args[0] and skips it; an empty vector is treated like a call without
// words. Help and version words are looked at before the table, and what remains goes through
// find_in(), parse_args() and build(). not_in_build affects the help texts and does not stop a
// command from parsing.
std::expected<Cli, ParseError> parse(const std::vector<std::string>& args, const std::vector<std::string>& not_in_build) {
    const auto& table = top_commands();
    std::span<const std::string> words(args);
    if (!words.empty()) words = words.subspan(1);
    if (words.empty()) return std::unexpected(ParseError{ParseError::Kind::MissingSubcommand, top_help(not_in_build)});
    const std::string& first = words[0];
    const std::string usage = "Usage: vorn [COMMAND]";
    if (first == "-h" || first == "--help") return std::unexpected(help(top_help(not_in_build)));
    if (first == "-V" || first == "--version") {
        return std::unexpected(ParseError{ParseError::Kind::Version, "vorn " + std::string(kVersion) + "\n"});
    }
    if (first == "help") {
        auto text = help_for(words.subspan(1), not_in_build);
        if (!text) return std::unexpected(invalid("unrecognized subcommand '" + text.error() + "'", usage));
        return std::unexpected(help(*text));
    }
    std::size_t index = 0;
    const Command* command = find_in(table, first, &index);
    if (command == nullptr) {
        if (first.size() > 1 && first[0] == '-') {
            return std::unexpected(invalid("unexpected argument '" + first + "' found", usage));
        }
        return std::unexpected(invalid("unrecognized subcommand '" + first + "'", usage));
    }
    // Rows with sub-commands leave here, before parse_args(), so the arguments of the "live" row
    // itself are not used. parse_live() searches the live table directly, which fits as long as
    // this is the one group.
    if (command->subcommands != nullptr) return parse_live(words.subspan(1), not_in_build);
    // The path uses the row's name and not the typed word, so messages for 'vorn ask' speak of
    // "vorn ring".
    auto values = parse_args(*command, "vorn " + std::string(command->name), words.subspan(1), not_in_build);
    if (!values) return std::unexpected(values.error());
    return from_build(build<CliCommand>(index, *command, *values));
}

// The same pages as 'vorn help', with the path given without "vorn": an empty path gives the main
// page. Which word was wrong is dropped; an unknown path is just nullopt.
std::optional<std::string> help_text(const std::vector<std::string>& path, const std::vector<std::string>& not_in_build) {
    auto text = help_for(path, not_in_build);
    if (!text) return std::nullopt;
    return *text;
}

// Includes the hidden rows, so a caller that lists commands has to test `hidden` itself. The
// sub-commands hang off the "live" row.
const std::vector<CommandInfo>& commands() { return top_commands(); }

// Goes one table deeper per word: "live", "start" finds the start row by way of the live row. A
// word after a command without sub-commands gives nullptr, and so does an empty path. The pointer
// refers to a static table and stays valid.
const CommandInfo* find_command(std::span<const std::string> path) {
    const std::vector<Command>* table = &top_commands();
    const Command* found = nullptr;
    for (const auto& word : path) {
        if (table == nullptr) return nullptr;
        std::size_t index = 0;
        found = find_in(*table, word, &index);
        if (found == nullptr) return nullptr;
        table = found->subcommands;
    }
    return found;
}

// The tables are in the order of the variants, which is how the records are built from them too.
std::string command_path(const CliCommand& command) {
    // Uses the variant index as a row number, so the result is the table's name for the command,
    // for instance "live start". That is the form in which not_in_build names its commands.
    std::string path(top_commands()[command.index()].name);
    if (const auto* live = std::get_if<Live>(&command)) {
        path += " " + std::string(live_commands()[live->command.index()].name);
    }
    return path;
}

// Shows the record without the Cli wrapper around it; the overload for Cli builds on this one.
std::string debug(const CliCommand& command) {
    std::string out;
    std::visit([&](const auto& record) { debug_record(out, record); }, command);
    return out;
}

// A Cli without a command prints "Cli { command: None }", otherwise the record stands inside
// Some(...), in the same form debug_value() gives to optional fields.
std::string debug(const Cli& cli) {
    return "Cli { command: " + (cli.command ? "Some(" + debug(*cli.command) + ")" : std::string("None")) + " }";
}

}  // namespace cli
