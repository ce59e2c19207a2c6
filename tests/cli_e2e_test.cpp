// Command lines through the built vorn binary: what lands on stdout, what on stderr, and the exit status, each
// checked on its own. Commands this build does not run, help, usage errors, and a home that cannot be had.
#include <algorithm>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "cli/table.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace cli_e2e::tests {
namespace {

using vorn_home::Env;

// Plain output whatever the terminal: the texts below are compared byte for byte.
vorn_home::Ran run_plain(std::vector<std::string> args, const Env& env) {
    return vorn_home::run_vorn(std::move(args), vorn_home::merged(env, {{"NO_COLOR", "1"}}));
}

// An expected stream: the whole text, or texts it must contain.
struct Text {
    std::string whole;
    std::vector<std::string> parts;
    bool exact = true;

    bool matches(const std::string& got) const {
        if (exact) return got == whole;
        return std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return got.find(p) != std::string::npos; });
    }
};
Text is(std::string text) { return {std::move(text), {}, true}; }
Text has(std::vector<std::string> parts) { return {{}, std::move(parts), false}; }
const Text kNothing = is("");

struct Row {
    std::vector<std::string> args;
    int status;
    Text out, err;
};

void check_rows(const std::vector<Row>& rows, const Env& env) {
    for (const auto& row : rows) {
        std::string line;
        for (const auto& a : row.args) line += " " + a;
        auto ran = run_plain(row.args, env);
        CHECK_EQ(ran.status, row.status, "vorn", line, "\nstdout: ", ran.out, "\nstderr: ", ran.err);
        CHECK(row.out.matches(ran.out), "vorn", line, ": stdout is\n", ran.out);
        CHECK(row.err.matches(ran.err), "vorn", line, ": stderr is\n", ran.err);
    }
}

Env with_home(const check::ScratchDir& scratch) { return {{"KIV_HOME", scratch.path().string()}}; }

Text not_available(const std::string& path) { return is("vorn: '" + path + "' is not available in this build\n"); }

}  // namespace

// Each command this build parses but does not run answers with its name as typed, on stderr, with status 1; the
// visible ones are exactly those that help names in its closing section.
VORN_CASE(cli_e2e, commands_not_in_this_build_say_so_by_name) {
    check::ScratchDir scratch;
    const std::pair<std::vector<std::string>, std::string> lines[] = {
        {{"zoq-setup"}, "zoq-setup"},
        {{"reboot"}, "reboot"},
        {{"reboot", "alpha"}, "reboot"},
        {{"signoff", "alpha"}, "signoff"},
        {{"stash", "alpha", "yes"}, "stash"},
        {{"_psyche-wrapper", "alpha", "1200", "3", "main"}, "_psyche-wrapper"},
        {{"_spine-wrapper", "spine", "touch"}, "_spine-wrapper"},
        {{"_touch-wrapper", "spine", "touch"}, "_touch-wrapper"},
        {{"_echo-commune", "s", "alpha", "alpha-psyche"}, "_echo-commune"},
        {{"live", "start", "x"}, "live start"},
        {{"live", "stop", "--all"}, "live stop"},
        {{"live", "list"}, "live list"},
        {{"live", "commune", "alpha"}, "live commune"},
        {{"live", "pulse-wait", "5"}, "live pulse-wait"},
        {{"live", "list-psyches"}, "live list-psyches"},
        {{"live", "context-save", "alpha", "notes", "--here"}, "live context-save"},
        {{"live", "psyche-download"}, "live psyche-download"},
        {{"live", "clear-psyche", "alpha"}, "live clear-psyche"},
        {{"live", "revive", "alpha", "--period", "60"}, "live revive"},
        {{"live", "boot-spine", "spine"}, "live boot-spine"},
        {{"live", "signoff", "alpha", "-m", "bye"}, "live signoff"},
        {{"live", "amend-signoff", "alpha", "more"}, "live amend-signoff"},
    };
    std::vector<Row> rows;
    for (const auto& [args, path] : lines) rows.push_back({args, 1, kNothing, not_available(path)});
    check_rows(rows, with_home(scratch));

    auto help = run_plain({"--help"}, with_home(scratch));
    CHECK(help.status == 0 && help.err.empty(), help.err);
    auto section = help.out.substr(std::min(help.out.size(), help.out.find("Not in this build yet")));
    CHECK(section.find("zoq-setup, reboot, live (all its commands)\n") != std::string::npos, help.out);
    for (const char* name : {"signoff", "stash", "_psyche", "_echo", "hook", " setup"}) {
        CHECK(section.find(name) == std::string::npos, name, " listed as missing:\n", section);
    }
}

VORN_CASE(cli_e2e, help_and_usage_errors_use_their_own_streams) {
    check::ScratchDir scratch;
    const std::vector<Row> rows = {
        {{"--version"}, 0, is("vorn 1.9.1\n"), kNothing},
        {{"--help"}, 0, has({"Usage: vorn [COMMAND]", "'vorn help <COMMAND>'"}), kNothing},
        {{}, 64, kNothing, has({"Usage: vorn [COMMAND]", "Not in this build yet"})},
        {{"live"}, 64, kNothing, has({"Usage: vorn live <COMMAND>", "live start, live stop,"})},
        {{"live", "--help"}, 0, has({"Usage: vorn live <COMMAND>", "live start, live stop,"}), kNothing},
        {{"help", "reboot"}, 0, has({"Examples:\n  vorn reboot alpha\n", "Not in this build yet: 'vorn reboot'"}), kNothing},
        {{"help", "send"}, 0, has({"standard input", "  echo \"build is green\" | vorn send alpha bob\n"}), kNothing},
        {{"new-alarm", "--help"}, 0, has({"+1h30m", "2026-03-29T15:30:00Z", "vorn new-alarm alpha +1h30m check the deploy"}),
         kNothing},
        {{"poll", "-h"}, 0, has({"vorn poll alpha --pulse-interval 600", "(default: 500)\n"}), kNothing},
        {{"pol", "alpha"}, 64, kNothing, has({"unrecognized subcommand 'pol'", "Usage: vorn [COMMAND]"})},
        {{"poll"}, 64, kNothing, has({"<ID>", "Usage: vorn poll [OPTIONS] <ID> [MODE]"})},
        {{"live", "timed-pulse", "alpha", "+1h", "x"}, 64, kNothing, has({"unrecognized subcommand 'timed-pulse'"})},
        {{"hook-prompt"}, 0, kNothing, kNothing},
    };
    check_rows(rows, with_home(scratch));
    // Nothing above needed the home.
    CHECK(!platform::exists(scratch.path() / "vornery"), "help or a refused line created the home");
}

// The help of every visible command, through the binary: an example, and each default once.
VORN_CASE(cli_e2e, help_of_each_visible_command_shows_examples_and_defaults_once) {
    check::ScratchDir scratch;
    std::vector<std::vector<std::string>> paths;
    for (const auto& command : cli::commands()) {
        if (command.hidden) continue;
        if (command.subcommands == nullptr) paths.push_back({std::string(command.name)});
        if (command.subcommands == nullptr) continue;
        for (const auto& sub : *command.subcommands) paths.push_back({std::string(command.name), std::string(sub.name)});
    }
    for (const auto& path : paths) {
        auto args = path;
        args.insert(args.begin(), "help");
        auto ran = run_plain(args, with_home(scratch));
        CHECK(ran.status == 0 && ran.err.empty(), path.back(), ": ", ran.err);
        CHECK(ran.out.find("\nExamples:\n  ") != std::string::npos, path.back(), " has no example:\n", ran.out);
        const auto* command = cli::find_command(path);
        for (const auto& arg : command->args) {
            if (arg.default_value.empty()) continue;
            const std::string needle = "default: " + std::string(arg.default_value);
            auto first = ran.out.find(needle);
            CHECK(first != std::string::npos && ran.out.find(needle, first + 1) == std::string::npos, path.back(), " ",
                  arg.form, ":\n", ran.out);
        }
        auto flag = path;
        flag.push_back("--help");
        CHECK_EQ(run_plain(flag, with_home(scratch)).out, ran.out, "--help and help differ for ", path.back());
    }
}

// With no home named, every command that needs one stops before doing anything, says what to set on this system,
// and exits 78 (a configuration problem), never 70.
VORN_CASE(cli_e2e, no_home_names_what_to_set_with_status_78) {
    const bool windows = platform::system_name() != "linux";
    const std::string said = windows ? "vorn: LOCALAPPDATA or USERPROFILE must be set on Windows (or KIV_HOME, to choose the home)\n"
                                     : "vorn: no home directory: set KIV_HOME, or XDG_DATA_HOME (an absolute path) or HOME\n";
    const std::vector<Row> rows = {
        {{"list"}, 78, kNothing, is(said)},
        {{"setup", "alpha"}, 78, kNothing, is(said)},
        {{"whoami"}, 78, kNothing, is(said)},
        {{"new-alarm", "alpha", "+1h30m", "check", "the", "deploy"}, 78, kNothing, is(said)},
        {{"doctor"}, 78, kNothing, is(said)},
        {{"stop", "--all"}, 78, kNothing, is(said)},
        // The grammar and help need no home.
        {{"help", "list"}, 0, has({"List active perches"}), kNothing},
        {{"reboot"}, 1, kNothing, not_available("reboot")},
    };
    check_rows(rows, vorn_home::without_home());
    if (!windows) {
        // A relative XDG_DATA_HOME and an empty HOME name no home either.
        auto env = vorn_home::without_home({{"XDG_DATA_HOME", "relative/data"}, {"HOME", ""}});
        check_rows({{{"list"}, 78, kNothing, is(said)}}, env);
    }
}

// A directory of the home that cannot be made part-way through a command is a configuration problem as well.
VORN_CASE(cli_e2e, a_home_directory_that_cannot_be_made_mid_command_is_78) {
    check::only_on({"linux", "windows"}, "Wine 8 cannot create symbolic links");
    check::ScratchDir scratch;
    auto env = with_home(scratch);
    CHECK_EQ(run_plain({"setup", "alpha"}, env).status, 0);
    // `pulses` is a link into a plain file: nothing exists there, and nothing can be created.
    CHECK(platform::write_file(scratch.path() / "plain", "").has_value());
    std::filesystem::create_symlink(scratch.path() / "plain" / "below", scratch.path() / "pulses");
    check_rows({{{"new-alarm", "alpha", "+5m", "hello"}, 78, kNothing, has({"vorn: Failed to create pulse directory"})}}, env);
}

}  // namespace cli_e2e::tests
