// The tables mirror the grammar exactly (names, variants, hidden flags, aliases, about texts, argument forms, types,
// defaults, help texts); the parser builds the records of cli/cli.hpp from the values parsed against them, field by
// field, by name. Beside the grammar's own texts each row carries ours: a note per argument the grammar leaves
// unexplained, what the command does, and examples. Help, the man page and the shell completion are all made from
// these rows.
#include "cli/table.hpp"

#include <algorithm>

namespace cli {

// Cuts the name out of the argument's form: in "-m, --message <MESSAGE>" the dashes are found at
// position 4, the text after them is "message <MESSAGE>", and the cut at the first space leaves
// "message". A positional such as "<ID>" has no double dash and gives an empty view, which is how
// a caller can tell the two apart.
std::string_view ArgInfo::long_name() const {
    // The search takes the first double dash wherever it stands, which lets the short option come
    // before the long one. A placeholder must therefore not contain a double dash itself.
    auto at = form.find("--");
    if (at == std::string_view::npos) return {};
    auto name = form.substr(at + 2);
    // A flag such as "--all" has no space after its name; find then returns npos and substr keeps
    // the whole rest, "all".
    return name.substr(0, name.find(' '));
}

// Relies on the short option coming first in the form: "-m, --message <MESSAGE>" gives 'm', while
// "--all" and "<ID>" give the null character, meaning there is none. The character after the dash
// is read without a length check, so a form that starts with a single dash must have its letter
// right behind it.
char ArgInfo::short_name() const { return form.starts_with("-") && !form.starts_with("--") ? form[1] : '\0'; }

// Works for options and positionals alike, since it looks only for the first bracket. In "--period
// <PERIOD>" the brackets stand at 9 and 16, so 6 characters from position 10 are taken: "PERIOD".
// From "[SUMMARY]..." it gives "SUMMARY", without the dots, and a flag, having no placeholder,
// gives an empty view.
std::string_view ArgInfo::value_name() const {
    auto open = form.find_first_of("<[");
    if (open == std::string_view::npos) return {};
    // Either closing bracket ends the name, whichever kind opened it, so placeholders cannot be
    // nested. The search starts at the opening bracket, which keeps the length below from being
    // computed against an earlier one.
    auto close = form.find_first_of(">]", open);
    return form.substr(open + 1, close - open - 1);
}

// Builds the explanation of one argument from its row, adding the default where the text does not
// already state it. MODE of setup becomes "a word kept in the perch's record [default: listen]",
// while --timeout of poll keeps its text unchanged.
std::string ArgInfo::described() const {
    // The grammar's help wins over our note; a row that fills both shows only the help. A row with
    // neither, as in the hidden commands, starts from an empty string.
    std::string text(help.empty() ? note : help);
    // An empty default means that the argument has none, so a default that is itself the empty
    // string cannot be expressed in a row.
    if (default_value.empty()) return text;
    // The grammar's help text of --timeout names its default itself; saying it twice would only be noise.
    if (text.find("(default: " + std::string(default_value) + ")") != std::string::npos) return text;
    // The space is added only behind existing text, so an argument with a default but no
    // explanation reads "[default: …]" without a leading blank.
    return text + (text.empty() ? "" : " ") + "[default: " + std::string(default_value) + "]";
}

// Looks at the command's own arguments alone. The live row has none, so this is false for it
// although several of its subcommands take options; a caller interested in those must ask each
// subcommand's row.
bool CommandInfo::has_options() const {
    return std::any_of(args.begin(), args.end(), [](const ArgInfo& a) { return a.is_option(); });
}

namespace {

using Type = ArgType;
using Command = CommandInfo;

// Notes shared by several rows.
constexpr std::string_view kPerchId = "a perch name: 1 to 64 ASCII letters, digits, '-' or '_'";

}  // namespace

// Rows stand in the order of the LiveCommand alternatives, because command_path uses the variant's
// index as the row number: start is 0, signoff is 11. Inserting or moving a row without doing the
// same in the variant makes commands report another's name.
const std::vector<Command>& live_commands() {
    // Fields are given by position: name, hidden flag, alias, about, arguments, long text,
    // examples. An argument is its id, form, type, default, help and note. Several neighbours are
    // plain strings, so a text in the wrong slot still compiles; a note put one place too early,
    // for instance, becomes the grammar's help. Arguments of type Words come last in their
    // command, since they take every later word.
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
    // The table is built on the first call and lives until the program ends, so references and row
    // pointers taken from it stay valid. The live row of the top table depends on this, as it
    // keeps the address.
    return table;
}

namespace {

// Rows stand in the order of the CliCommand alternatives, hidden commands included, because
// command_path uses the variant's index as the row number: setup is 0, reboot 9, live 15. A new
// command goes at the same position in both places, and a hidden one still needs its row.
const std::vector<Command>& top_commands() {
    // Arguments with a default, such as MODE and --timeout, have a plain type (Text, U64) although
    // they may be left out, because the default supplies a value; the Opt types are for those that
    // can really be absent. Only the live row fills the last field, the link to its subcommands,
    // and find_command takes a null link as the end of the path. Building this table calls
    // live_commands, so the live table is complete before its address is stored.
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
         {{"target", "<TARGET>", Type::Text, "", "", "the perch that receives the message; NAME@MACHINE for one on another machine"},
          {"from", "[FROM]", Type::OptText, "", "", "the sender TARGET sees, and where its replies go"},
          {"reply_to", "--reply-to <REPLY_TO>", Type::OptText, "", "Reply to a sender (formerly standalone reply command)"},
          {"deferred", "--deferred", Type::Flag, "",
           "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"}},
         "The body is read from standard input; trailing line breaks are dropped and an empty body sends nothing. "
         "The message is stored in TARGET's spool first, then TARGET's listener is woken when one waits: nothing is "
         "lost when nobody listens. With --reply-to the message is sent as coming from REPLY_TO.\n\n"
         "Deferred mail (--deferred) is delivered by the host's hooks alone: the session that owns TARGET gets it at "
         "its next prompt or tool call. 'vorn poll' does not deliver it and is not woken by it; 'vorn list' counts "
         "it as 'd' under PENDING.\n\n"
         "A perch on another machine is named NAME@MACHINE (or by its name alone when no perch here has it and only "
         "one other machine does): the message is stored in this machine's outbox, and vorn-bridge carries it.",
         {"echo \"build is green\" | vorn send alpha bob", "vorn send alpha bob --deferred < notes.txt",
          "echo \"deployed\" | vorn send alpha@buildbox bob"}},
        {"ring", false, "ask", "Send a message and wait for reply (alias: ask)",
         {{"target", "<TARGET>", Type::Text, "", "", "the perch that receives the message"},
          {"from", "[FROM]", Type::OptText, "", "",
           "your own perch, on which the reply is awaited; may be left out when VORN_SESSION_ID owns exactly one perch"}},
         "The body is read from standard input, as for 'vorn send'. Sends it to TARGET as FROM, then waits on FROM's "
         "perch for the first reply, prints it and exits 0.",
         {"echo \"is the build green?\" | vorn ring bob alpha"}},
        {"list", false, "", "List active perches", {{"online", "--online", Type::Flag, "", "Show only online perches"}},
         "One row per perch: its state, its process, its session, the messages waiting and whether it listens.\n\n"
         "Columns:\n"
         "  PID      the perch's running process, '-' when none\n"
         "  SESSION  the first 8 characters of the host session it belongs to\n"
         "  PENDING  messages waiting: '3' for 3, '2d' for 2 deferred, '3+2d' for both;\n"
         "           deferred mail (send --deferred) is delivered by the host's hooks,\n"
         "           never by 'vorn poll'\n"
         "  ALARMS   how many, and when the next falls due; once some are due, how many:\n"
         "           '3 due', or '3 of 12 due'\n"
         "  ONLINE   whether its listener answers\n\n"
         "'?' marks what cannot be read.",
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
    // Handed out by reference, never copied: find_command returns pointers to these rows, and a
    // copy would leave them pointing into a temporary.
    return table;
}

// Adding or removing an alternative stops the build here, as a reminder to change the table along
// with the number. The check compares the variant with a literal and does not see the rows, so
// their count and order have to be kept in step by hand.
static_assert(std::variant_size_v<CliCommand> == 28);
// The same reminder for the live table and its 13 rows, start to amend-signoff.
static_assert(std::variant_size_v<LiveCommand> == 13);

}  // namespace

// Scans in row order for an exact, case-sensitive match of name or alias; the first hit wins, so
// no name or alias may occur twice in a table. Looking up "ask" returns the ring row and sets the
// index to 3. Hidden rows are found like the others. The pointer refers into the given table and
// is good only as long as that table lives.
const Command* find_in(const std::vector<Command>& table, std::string_view word, std::size_t* index) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Most rows have an empty alias. Without the emptiness test an empty word would equal it,
        // and an empty argument would be taken for setup, the first row.
        if (table[i].name == word || (!table[i].alias.empty() && table[i].alias == word)) {
            *index = i;
            // The index is written only on a hit, and without a null check, so the caller must
            // pass a real address.
            return &table[i];
        }
    }
    // On a miss the index keeps whatever value the caller gave it, so the pointer has to be tested
    // before the index is used.
    return nullptr;
}

// The way to the top table from outside, since top_commands is local to this file. The list
// includes hidden rows, which a caller that shows commands must filter itself; live subcommands
// are reached through the live row.
const std::vector<CommandInfo>& commands() { return top_commands(); }

// Walks down one table per word: for "live start" the first word finds the live row, whose
// subcommands become the table in which "start" is looked up. An alias works at each step, and a
// path that stops at "live" returns the live row itself.
const CommandInfo* find_command(std::span<const std::string> path) {
    const std::vector<Command>* table = &top_commands();
    const Command* found = nullptr;
    for (const auto& word : path) {
        // The previous word named a command without subcommands, yet another word follows: "setup
        // x" finds setup, then ends here with null instead of ignoring the extra word.
        if (table == nullptr) return nullptr;
        // Needed only because find_in reports the position as well; the row pointer is all that
        // counts here.
        std::size_t index = 0;
        found = find_in(*table, word, &index);
        if (found == nullptr) return nullptr;
        // Null for a command without subcommands. That is no error yet, only when one more word
        // comes.
        table = found->subcommands;
    }
    // An empty path never enters the loop and gives null, the same answer as an unknown command.
    return found;
}

// The tables are in the order of the variants, which is how the records are built from them too.
std::string command_path(const CliCommand& command) {
    // The index is not range-checked, so the variant must hold a value and the table a row for
    // each alternative. The name comes from the row, not from what was typed: a command entered as
    // "ask" is reported as "ring".
    std::string path(top_commands()[command.index()].name);
    // get_if returns null for any alternative other than Live, so the other commands keep their
    // single word. For Live the inner variant's index picks the second one: 15 and 11 together
    // give "live signoff".
    if (const auto* live = std::get_if<Live>(&command)) {
        path += " " + std::string(live_commands()[live->command.index()].name);
    }
    // The words are joined by one space, the form in which parse expects the paths of
    // not_in_build, such as "reboot" or "live start".
    return path;
}

}  // namespace cli
