// What a user meets when a command line goes wrong or a listing needs reading, through the real binary: parse
// errors that name the word, suggest what was meant and point to the help; deferred mail explained where it shows;
// the alarm cell counting only due alarms; cleanup-session and stop refusing what they cannot do, and saying why.
#include <string>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "hook_home.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace usage_e2e::tests {
namespace {

using namespace std::chrono_literals;
using vorn_home::has;
using vorn_home::Env;

// The command line of a row, for its failure message.
std::string shown_line(const std::vector<std::string>& args) {
    std::string line = "vorn";
    for (const auto& arg : args) line += " " + arg;
    return line;
}

// Help wraps its lines: every run of blanks and line breaks made one blank.
std::string flat(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n';
        if (!(blank && !out.empty() && out.back() == ' ')) out += blank ? ' ' : c;
    }
    return out;
}

// The row of `id` in a `vorn list` table.
std::string row_of(const std::string& table, const std::string& id) {
    for (std::size_t at = 0; at < table.size();) {
        auto end = table.find('\n', at);
        auto line = table.substr(at, end - at);
        if (line.starts_with(id + " ")) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// `command` run by hand: its standard input a pseudo-terminal made by util-linux script(1), which copies the
// terminal (stdout and stderr both, lines ending in CR LF) to its own stdout.
vorn_home::Ran at_a_terminal(const vorn_home::Home& home, const std::string& command, const Env& env = {}) {
    Env home_env{{"KIV_HOME", home.scratch.path().string()}, {"NO_COLOR", "1"}};
    auto child = vorn_home::start({"/usr/bin/script", "-q", "-e", "-c", "'" + std::string(VORN_BINARY) + "' " + command,
                                   "/dev/null"},
                                  vorn_home::merged(home_env, env));
    return vorn_home::finish(std::move(child), 20s, "script " + command);
}

}  // namespace

// Every parse error: "vorn: error: " first, the refused word quoted, "did you mean" only when something is close,
// then the usage line of the command reached and the help to read, and status 64 with nothing on stdout.
VORN_CASE(usage_e2e, parse_errors_name_the_word_suggest_and_point_to_the_help) {
    check::ScratchDir scratch;
    struct Row {
        std::vector<std::string> args;
        std::string error;  // the first line after "vorn: error: "
        std::string meant;  // "" when nothing may be suggested
        std::string usage;
        std::string help;
    };
    const std::string top = "Usage: vorn [COMMAND]";
    const std::string send = "Usage: vorn send [OPTIONS] <TARGET> [FROM]";
    const Row rows[] = {
        {{"sned", "alpha"}, "unrecognized subcommand 'sned'", "'send'", top, "vorn help"},
        {{"lsit"}, "unrecognized subcommand 'lsit'", "'list'", top, "vorn help"},
        {{"cleanup", "s"}, "unrecognized subcommand 'cleanup'", "'cleanup-session'", top, "vorn help"},
        {{"stp"}, "unrecognized subcommand 'stp'", "'stop'", top, "vorn help"},
        {{"--verison"}, "unexpected argument '--verison' found", "'--version'", top, "vorn help"},
        {{"xyzzy"}, "unrecognized subcommand 'xyzzy'", "", top, "vorn help"},
        {{"se\x1b[2Jnd"}, "unrecognized subcommand 'se\\x1b[2Jnd'", "", top, "vorn help"},
        {{"help", "sned"}, "unrecognized subcommand 'sned'", "'send'", top, "vorn help"},
        {{"send", "bob", "--defered"}, "unexpected argument '--defered' found", "'--deferred'", send, "vorn help send"},
        {{"deliver", "bob", "alice", "deferred"}, "unexpected argument 'deferred' found", "'--deferred'", send,
         "vorn help send"},
        {{"stop", "-all"}, "unexpected argument '-all' found", "'--all'", "Usage: vorn stop [OPTIONS] [ID]", "vorn help stop"},
        {{"list", "online"}, "unexpected argument 'online' found", "'--online'", "Usage: vorn list [OPTIONS]", "vorn help list"},
        {{"poll", "alpha", "--timeout", "soon"}, "invalid value 'soon' for '--timeout <TIMEOUT>': expected an unsigned decimal number", "",
         "Usage: vorn poll [OPTIONS] <ID> [MODE]", "vorn help poll"},
        {{"poll"}, "the following required arguments were not provided:", "", "Usage: vorn poll [OPTIONS] <ID> [MODE]",
         "vorn help poll"},
        {{"live", "strat", "alpha"}, "unrecognized subcommand 'strat'", "'start'", "Usage: vorn live <COMMAND>",
         "vorn help live"},
        {{"live", "help", "strat"}, "unrecognized subcommand 'strat'", "'start'", "Usage: vorn live <COMMAND>",
         "vorn help live"},
        {{"live", "start", "alpha", "--perod", "60"}, "unexpected argument '--perod' found", "'--period'",
         "Usage: vorn live start [OPTIONS] <ID>", "vorn help live start"},
    };
    for (const auto& row : rows) {
        auto ran = vorn_home::run_vorn(row.args, {{"KIV_HOME", scratch.path().string()}});
        const auto line = shown_line(row.args);
        CHECK(ran.status == 64 && ran.out.empty(), line, ": status ", ran.status, "\n", ran.out, ran.err);
        CHECK(ran.err.starts_with("vorn: error: " + row.error + "\n"), line, ":\n", ran.err);
        if (row.meant.empty()) {
            CHECK(!has(ran.err, "did you mean"), line, ": nothing is close, yet:\n", ran.err);
        } else {
            CHECK(has(ran.err, "\n  did you mean " + row.meant + "?\n"), line, ":\n", ran.err);
        }
        CHECK(ran.err.ends_with("\n" + row.usage + "\n\nFor more information, try '" + row.help + "'.\n"), line, ":\n",
              ran.err);
        CHECK(!has(ran.err, "\x1b"), line, ": a typed escape reached the terminal");
    }
    CHECK(!platform::exists(scratch.path() / "vornery"), "a refused command line created the home");
}

// What help and README say of deferred mail holds: poll does not deliver it, list shows it as 'd', and the help of
// send and of list say both.
VORN_CASE(usage_e2e, deferred_mail_is_explained_and_poll_leaves_it) {
    vorn_home::Home home;
    home.setup("alpha");
    auto sent = home.run({"send", "alpha", "bob", "--deferred"}, "later, please");
    CHECK(sent.status == 0 && has(sent.err, "deferred"), sent.err);
    auto polled = home.run({"poll", "alpha", "--pulse-interval", "0"});
    CHECK(polled.status == 0 && polled.out == "PULSE_TRIGGER\n", "poll delivered deferred mail:\n", polled.out, polled.err);
    auto listed = home.run({"list"});
    CHECK(has(row_of(listed.out, "alpha"), "  1d  "), listed.out);

    const std::pair<std::vector<std::string>, std::vector<std::string>> helps[] = {
        {{"send", "--help"},
         {"Deferred mail (--deferred) is delivered by the host's hooks alone",
          "'vorn poll' does not deliver it and is not woken by it"}},
        {{"list", "--help"}, {"'2d' for 2 deferred", "deferred mail (send --deferred) is delivered by the host's hooks, "
                              "never by 'vorn poll'", "'3 of 12 due'"}},
    };
    for (const auto& [args, needles] : helps) {
        auto help = home.run(args);
        CHECK_EQ(help.status, 0, help.err);
        for (const auto& needle : needles) CHECK(has(flat(help.out), needle), args[0], " --help lacks '", needle, "':\n", help.out);
    }
}

// The alarm cell counts as due only the alarms that are due.
VORN_CASE(usage_e2e, alarm_cell_counts_only_due_alarms) {
    vorn_home::Home home;
    struct Row {
        const char* id;
        int due, later;
        const char* cell;  // the cell's text, or its start when the local time follows
    };
    const Row rows[] = {{"alpha", 3, 9, "3 of 12 due"}, {"beta", 2, 0, "2 due"}, {"gamma", 0, 2, "2 "}};
    for (const auto& row : rows) {
        home.setup(row.id);
        for (int i = 0; i < row.due + row.later; ++i) {
            auto set = home.run({"new-alarm", row.id, i < row.due ? "+-5m" : "+3h", "alarm", std::to_string(i)});
            CHECK_EQ(set.status, 0, row.id, ": ", set.err);
        }
    }
    auto listed = home.run({"list"});
    CHECK_EQ(listed.status, 0, listed.err);
    for (const auto& row : rows) {
        auto line = row_of(listed.out, row.id);
        CHECK(has(line, "  " + std::string(row.cell)), row.id, ": ", line, "\n", listed.out);
        if (row.due == 0) CHECK(!has(line, "due"), row.id, ": ", line);
    }
}

// Refusals of the handlers themselves, with pipes for standard input as a script or the host has them: stop with
// both an id and --all; cleanup-session as the SessionEnd hook or from a script, quiet for a session without perches.
VORN_CASE(usage_e2e, stop_and_cleanup_session_without_a_terminal) {
    vorn_home::Home home;
    home.setup("alpha", "sess-a");
    struct Row {
        std::vector<std::string> args;
        std::string input;
        Env env;
        int status;
        std::string err;  // the whole of stderr
    };
    const Row rows[] = {
        {{"stop", "alpha", "--all"}, "", {}, 64, "vorn: error: give a perch id or --all, not both\n"},
        {{"stop"}, "", {}, 64, "vorn: error: stop needs either a perch id or --all\n"},
        // The host's SessionEnd hook for a session without perches, and for one run with no payload at all.
        {{"cleanup-session"}, hook_home::payload("SessionEnd", R"(,"reason":"prompt_input_exit")"), {}, 0, ""},
        {{"cleanup-session"}, "", {}, 0, ""},
        {{"cleanup-session"}, "", {{"VORN_SESSION_ID", "sess-none"}}, 0, ""},
        // A session named on the command line is answered, with or without perches.
        {{"cleanup-session", "sess-none"}, "", {}, 0, "vorn: session sess-none has no perches to clean up\n"},
        {{"cleanup-session", "sess-a"}, "", {}, 0, "\x1b[36m\u2716 CLEANED:alpha (session cleanup)\x1b[0m\n"},
    };
    for (const auto& row : rows) {
        auto ran = home.run(row.args, row.input, vorn_home::merged(row.env, {{"NO_COLOR", "1"}}));
        CHECK(ran.status == row.status && ran.out.empty() && ran.err == row.err, shown_line(row.args), ": status ",
              ran.status, "\nstdout: ", ran.out, "\nstderr: ", ran.err);
    }
}

// Run by hand, cleanup-session needs a session, and says when it has no perches.
VORN_CASE(usage_e2e, cleanup_session_at_a_terminal) {
    check::only_on({"linux"}, "the terminal is a pseudo-terminal from util-linux script(1)");
    CHECK(platform::exists("/usr/bin/script"), "util-linux script(1) is needed to make a terminal");
    vorn_home::Home home;
    home.setup("alpha", "sess-a");
    struct Row {
        std::string command;
        Env env;
        int status;
        std::string says;
    };
    const Row rows[] = {
        {"cleanup-session", {}, 64,
         "vorn: error: name the session to clean up: vorn cleanup-session SESSION_ID (or set VORN_SESSION_ID)\r\n"},
        {"cleanup-session", {{"VORN_SESSION_ID", "sess-none"}}, 0, "vorn: session sess-none has no perches to clean up\r\n"},
        {"cleanup-session sess-none", {}, 0, "vorn: session sess-none has no perches to clean up\r\n"},
        {"cleanup-session", {{"VORN_SESSION_ID", "sess-a"}}, 0, "CLEANED:alpha (session cleanup)\x1b[0m\r\n"},
    };
    for (const auto& row : rows) {
        auto ran = at_a_terminal(home, row.command, row.env);
        CHECK(ran.status == row.status && ran.out.ends_with(row.says) && ran.out.find("\r\n") == ran.out.size() - 2,
              row.command, ": status ", ran.status, ", one line expected:\n", ran.out, ran.err);
    }
}

}  // namespace usage_e2e::tests
