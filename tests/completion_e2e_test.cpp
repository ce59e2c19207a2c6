// Completion of perch names, as the generated bash and zsh scripts do it against a home with two perches: the names
// come from one run of the real `vorn list` (the vorn being completed), for every argument that names an existing
// perch, and nowhere else.
#include <filesystem>
#include <string>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "docgen/docgen.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"

namespace completion_e2e::tests {
namespace {

struct Row {
    std::vector<std::string> words;  // after the command name; the last is the word being completed
    std::string offered;             // the candidates, in order, blank-separated
};

std::string shown(const std::vector<std::string>& words) {
    std::string line = "vorn";
    for (const auto& word : words) line += " '" + word + "'";
    return line;
}

std::filesystem::path written(const check::ScratchDir& dir, const std::string& name, const std::string& text) {
    auto path = dir.path() / name;
    auto ok = platform::write_file(path, text);
    CHECK(ok.has_value(), "cannot write ", path.string());
    return path;
}

// Sources the bash script and runs its completion function with the words as bash splits the line.
std::string bash_offers(const vorn_home::Home& home, const std::filesystem::path& script, const std::string& vorn,
                        const std::vector<std::string>& words) {
    std::vector<std::string> args{"-c",
                                  ". \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _vorn; "
                                  "printf '%s' \"${COMPREPLY[*]}\"",
                                  "bash", script.string(), vorn};
    args.insert(args.end(), words.begin(), words.end());
    auto ran = home.run_as("/bin/bash", args);
    CHECK_EQ(ran.status, 0, shown(words), ": ", ran.err);
    return ran.out;
}

}  // namespace

// `vorn send al<Tab>` completes alpha, `vorn stop <Tab><Tab>` offers the perches (not options), and so does every
// other argument that names an existing perch, after options and their values too; setup, which names a new perch,
// and arguments that are no perch keep offering options.
VORN_CASE(completion_e2e, bash_completes_perch_names_where_a_perch_is_named) {
    check::only_on({"linux"}, "it runs the completion function in bash");
    vorn_home::Home home;
    home.setup("alpha");
    home.setup("bob");
    check::ScratchDir dir;
    const auto script = written(dir, "vorn.bash", docgen::bash_completion());
    const Row rows[] = {
        {{"send", "al"}, "alpha"},
        {{"send", ""}, "alpha bob"},
        {{"deliver", "alpha", ""}, "alpha bob"},
        {{"ask", "b"}, "bob"},
        {{"ring", "alpha", ""}, "alpha bob"},
        {{"send", "alpha", "bob", ""}, "--reply-to --deferred -h --help"},
        {{"send", "--reply-to", ""}, "alpha bob"},
        {{"send", "--reply-to", "=", "b"}, "bob"},  // --reply-to=b, split at '=' by bash
        {{"send", "--reply-to", "bob", "al"}, "alpha"},
        {{"send", "--reply-to", "=", "bob", "--deferred", "b"}, "bob"},
        {{"poll", "--timeout", "500", ""}, "alpha bob"},
        {{"stop", ""}, "alpha bob"},
        {{"stop", "-"}, "--all -h --help"},
        {{"stop", "alpha", ""}, "--all -h --help"},
        {{"new-alarm", ""}, "alpha bob"},
        {{"new-alarm", "alpha", ""}, "--message-file -h --help"},
        {{"list-working", ""}, "alpha bob"},
        {{"reboot", ""}, "alpha bob"},
        {{"live", "stop", ""}, "alpha bob"},
        {{"live", "signoff", "a"}, "alpha"},
        {{"setup", ""}, "-h --help"},
    };
    for (const auto& row : rows) {
        CHECK_EQ(bash_offers(home, script, VORN_BINARY, row.words), row.offered, shown(row.words));
    }
}

// Only the first column of `list` below its header, and only what is a perch id (1 to 64 of A-Z a-z 0-9 _ -), from
// the vorn named on the line: a stand-in vorn prints the lines a perch name must not come from.
VORN_CASE(completion_e2e, bash_takes_only_perch_ids_from_the_first_column) {
    check::only_on({"linux"}, "it runs the completion function in bash");
    vorn_home::Home home;
    check::ScratchDir dir;
    const auto script = written(dir, "vorn.bash", docgen::bash_completion());
    const std::string longest(64, 'x');
    const auto fake = written(dir, "vorn",
                              "#!/bin/sh\n[ \"$1\" = list ] || exit 1\nprintf '%s\\n' 'ID STATE' 'alpha listener' "
                              "'has/slash listener' 'vorn: note' '" + longest + "y listener' '" + longest +
                                  " listener' '' 'ok_2-b listener'\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    CHECK_EQ(bash_offers(home, script, fake.string(), {"stop", ""}), "alpha " + longest + " ok_2-b");
}

// zsh: the generated function run by a real zsh, its completion system stood in for (it runs only inside the line
// editor): _arguments runs the action of the argument whose value name is asked for, _wanted and compadd print
// the candidates. Ignored where zsh is not installed (`make test` installs it).
VORN_CASE(completion_e2e, zsh_completes_perch_names_where_a_perch_is_named) {
    check::only_on({"linux"}, "it runs the completion function in zsh");
    std::string zsh;
    for (const char* path : {"/usr/bin/zsh", "/bin/zsh"}) {
        if (std::filesystem::exists(path)) zsh = path;
    }
    if (zsh.empty()) throw check::Ignored("zsh is not installed");
    vorn_home::Home home;
    home.setup("alpha");
    home.setup("bob");
    check::ScratchDir dir;
    const auto script = written(dir, "_vorn", docgen::zsh_completion());
    const std::string driver =
        "want=$1 script=$2; shift 2\n"
        "_arguments() {\n"
        "  if [[ $1 == -C ]]; then state=args; shift words; (( CURRENT-- )); return; fi\n"
        "  local arg\n"
        "  for arg; do [[ $arg == *:$want:* ]] && eval ${arg##*:}; done\n"
        "  return 0\n"
        "}\n"
        "_wanted() { shift 3; \"$@\"; }\n"
        "compadd() { [[ $1 == -a ]] && print -rn -- ${(P)2}; }\n"
        "words=(\"$@\"); CURRENT=$#\n"
        "source $script\n";
    const std::pair<const char*, Row> rows[] = {
        {"TARGET", {{"send", ""}, "alpha bob"}},
        {"FROM", {{"send", "alpha", ""}, "alpha bob"}},
        {"REPLY_TO", {{"send", "--reply-to", ""}, "alpha bob"}},
        {"ID", {{"stop", ""}, "alpha bob"}},
        {"SELF_ID", {{"new-alarm", ""}, "alpha bob"}},
        {"ID", {{"live", "stop", ""}, "alpha bob"}},
        {"ID", {{"setup", ""}, ""}},
        {"TIME_SPEC", {{"new-alarm", "alpha", ""}, ""}},
    };
    for (const auto& [want, row] : rows) {
        std::vector<std::string> args{"-f", "-c", driver, "zsh", want, script.string(), VORN_BINARY};
        args.insert(args.end(), row.words.begin(), row.words.end());
        auto ran = home.run_as(zsh, args);
        CHECK_EQ(ran.status, 0, want, " in ", shown(row.words), ": ", ran.err);
        CHECK_EQ(ran.out, row.offered, want, " in ", shown(row.words));
    }
}

}  // namespace completion_e2e::tests
