// The messaging commands as a user meets them, through the real binary in a private home: what goes to stdout
// (results) and to stderr (status, warnings, errors), the exit statuses, the alarm confirmation, ring's FROM
// taken from the session, and colour only on a terminal without NO_COLOR.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "compat/new_alarm_compat.hpp"
#include "platform/platform.hpp"
#include "vorn_home.hpp"
#include "vorn/new_alarm.hpp"

namespace messages_e2e::tests {
namespace {

using namespace std::chrono_literals;
using vorn_home::has;
using vorn_home::Env;

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// alpha belongs to session sess-one alone, carol and dave share sess-two, bob has none.
void set_up_perches(const vorn_home::Home& home) {
    for (auto [id, session] : {std::pair{"alpha", "sess-one"}, {"bob", ""}, {"carol", "sess-two"}, {"dave", "sess-two"}}) {
        auto ran = home.run({"setup", id}, "", {{"VORN_SESSION_ID", *session ? std::optional<std::string>(session) : std::nullopt}});
        CHECK_EQ(ran.status, 0, id, ": ", ran.err);
    }
}

}  // namespace

// Each command line: its exit status, its exact stdout, and what its stderr must say. Errors never reach stdout.
VORN_CASE(messages_e2e, streams_and_statuses_of_the_messaging_commands) {
    vorn_home::Home home;
    set_up_perches(home);
    struct Row {
        std::vector<std::string> args;
        std::string input;
        std::optional<std::string> session;
        int status;
        std::string out;                    // exact
        std::vector<std::string> err_says;  // substrings of stderr
    };
    const std::string echo_path = (home.vornery() / "echo").string() + "\n";
    const Row rows[] = {
        // results on stdout, nothing on stderr
        {{"setup", "echo"}, "", {}, 0, echo_path, {}},
        {{"poll", "bob", "--pulse-interval", "0"}, "", {}, 0, "PULSE_TRIGGER\n", {}},
        // status on stderr, nothing on stdout
        {{"send", "bob", "alpha"}, "hello", {}, 0, "", {"vorn: sent to bob (queued: no listener)"}},
        {{"send", "bob", "--deferred"}, "later", {}, 0, "", {"vorn: sent to bob (deferred"}},
        // an invalid id is a usage error naming the argument
        {{"setup", "../x"}, "", {}, 64, "", {"vorn: error: invalid perch id '../x' for <ID>"}},
        {{"poll", "a b", "--setup"}, "", {}, 64, "", {"invalid perch id 'a b' for <ID>"}},
        {{"send", "a/b"}, "body", {}, 64, "", {"invalid perch id 'a/b' for <TARGET>"}},
        {{"send", "a\x1b[2Jb"}, "body", {}, 64, "", {"invalid perch id 'a\\x1b[2Jb' for <TARGET>"}},
        {{"send", "bob", "x.y"}, "body", {}, 64, "", {"invalid perch id 'x.y' for [FROM]"}},
        {{"send", "bob", "--reply-to", "x y"}, "body", {}, 64, "", {"invalid perch id 'x y' for --reply-to"}},
        {{"reply", "../x"}, "body", {}, 64, "", {"invalid perch id '../x' for <SENDER>"}},
        {{"ring", "", "alpha"}, "body", {}, 64, "", {"invalid perch id '' for <TARGET>"}},
        {{"ring", "bob", "a:b"}, "body", {}, 64, "", {"invalid perch id 'a:b' for [FROM]"}},
        {{"new-alarm", "../x", "+1m", "hi"}, "", {}, 64, "", {"invalid perch id '../x' for <SELF_ID>"}},
        {{"stop", "a b"}, "", {}, 64, "", {"invalid perch id 'a b' for [ID]"}},
        {{"list-working", "a b"}, "", {}, 64, "", {"invalid perch id 'a b' for [SELF_ID]"}},
        // a valid id that names no perch is a failure, not a usage error
        {{"send", "ghost"}, "body", {}, 1, "", {"vorn: error: no perch 'ghost'"}},
        {{"new-alarm", "ghost", "+1m", "hi"}, "", {}, 1, "", {"no perch 'ghost'"}},
        // ring without FROM: the session's one perch, or a usage error saying why not
        {{"ring", "bob"}, "q?", {}, 64, "", {"ring needs [FROM]", "VORN_SESSION_ID"}},
        {{"ring", "bob"}, "q?", "sess-none", 64, "", {"ring needs [FROM]", "session sess-none has no perch"}},
        {{"ring", "bob"}, "q?", "sess-two", 64, "", {"ring needs [FROM]", "sess-two has 2 perches", "carol", "dave"}},
        // refusals of the alarm command keep their fixed prefix
        {{"new-alarm", "alpha", "soon", "hi"}, "", {}, 1, "", {"NEW-ALARM-INVALID: unrecognized time spec 'soon'"}},
    };
    for (const auto& row : rows) {
        Env env;
        if (row.session) env.push_back({"VORN_SESSION_ID", *row.session});
        auto ran = home.run(row.args, row.input, env);
        auto what = joined(row.args);
        CHECK_EQ(ran.status, row.status, what, ": ", ran.err);
        CHECK_EQ(ran.out, row.out, what, ": ", ran.err);
        for (const auto& said : row.err_says) CHECK(has(ran.err, said), what, ": stderr lacks \"", said, "\": ", ran.err);
        if (row.status == 0) CHECK(!has(ran.err, "error:"), what, ": ", ran.err);
        CHECK(!has(ran.err, "\x1b"), what, ": escapes on a stderr that is no terminal: ", ran.err);
    }
    CHECK(!platform::exists(home.vornery() / "ghost"), "nothing is created for an unknown perch");
}

// Without FROM, ring waits on the one perch of VORN_SESSION_ID and prints the reply as its result.
VORN_CASE(messages_e2e, ring_without_from_waits_on_the_sessions_one_perch) {
    vorn_home::Home home;
    set_up_perches(home);
    auto bob = home.poll("bob");
    auto ring = home.spawn({"ring", "bob"}, "question?", {{"VORN_SESSION_ID", "sess-one"}});
    CHECK(bob.wait_for(10s) == std::optional<int>(0), bob.err());
    CHECK_EQ(bob.out(), "--- [INCOMING] message from alpha ---\nquestion?\n");
    CHECK(home.run({"send", "alpha", "bob"}, "answer!").status == 0);
    CHECK(ring.wait_for(10s) == std::optional<int>(0), ring.err());
    CHECK_EQ(ring.out(), "--- [INCOMING] message from bob ---\nanswer!\n");
    CHECK(has(ring.err(), "waiting for the reply on alpha"), ring.err());
}

// The confirmation goes to stderr and tells what was stored and when, in words.
VORN_CASE(messages_e2e, new_alarm_confirms_body_and_time_left) {
    vorn_home::Home home;
    set_up_perches(home);
    const std::string seventy(70, 'x');
    // An absolute time ten minutes ahead: the command reads the clock a moment later (seconds later on a loaded
    // machine under a sanitizer), so anything from "9m 0s" to "10m" may be left.
    auto in_10m = platform::format_local(vorn::new_alarm::now_secs() + 600, "%Y-%m-%dT%H:%M:%S%:z");
    struct Row {
        std::vector<std::string> words;  // after "new-alarm alpha"
        std::vector<std::string> err_says;
        std::string stored;
    };
    const Row rows[] = {
        {{"+1h30m", "check", "the", "deploy"}, {"(in 1h 30m): \"check the deploy\""}, "check the deploy"},
        {{"+51h", "two", "days"}, {"(in 2d 3h): \"two days\""}, "two days"},
        {{"+90m", "tabs\tand\nlines"}, {"(in 1h 30m): \"tabs\\tand\\nlines\""}, "tabs\tand\nlines"},
        {{"+1m", seventy}, {"(in 1m): \"" + std::string(60, 'x') + "\u2026\""}, seventy},
        {{"+-5m", "late"}, {"(5m ago: fires when alpha next polls): \"late\""}, "late"},
        {{"+0m", "now"}, {"(due now: fires when alpha next polls): \"now\""}, "now"},
        {{in_10m, "soon"}, {"(in ", "): \"soon\""}, "soon"},
    };
    std::size_t count = 0;
    std::string soon_said;
    for (const auto& row : rows) {
        std::vector<std::string> args{"new-alarm", "alpha"};
        args.insert(args.end(), row.words.begin(), row.words.end());
        auto ran = home.run(args);
        auto what = joined(args);
        CHECK_EQ(ran.status, 0, what, ": ", ran.err);
        CHECK_EQ(ran.out, "", what);
        CHECK(ran.err.starts_with("vorn: alarm set for alpha at "), what, ": ", ran.err);
        CHECK_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1, what, ": one line: ", ran.err);
        for (const auto& said : row.err_says) CHECK(has(ran.err, said), what, ": stderr lacks ", said, ": ", ran.err);
        if (row.stored == "soon") soon_said = ran.err;
        auto stored = vorn::new_alarm::load_with_mtime(home.pulses() / "alpha.json").entries;
        CHECK(stored.size() == ++count && stored.back().message == row.stored, what, ": stored ",
              stored.empty() ? "nothing" : stored.back().message);
    }
    for (const auto& line : {home.run({"new-alarm", "bob", in_10m, "x"}).err, soon_said}) {
        CHECK(has(line, "(in 10m)") || has(line, "(in 9m "), line);
    }
}

// A --message-file typed after the body words is body text: stored as typed, with a warning. Options of a slash
// command in the body are not warned about.
VORN_CASE(messages_e2e, new_alarm_warns_of_an_option_swallowed_by_the_body) {
    vorn_home::Home home;
    set_up_perches(home);
    auto swallowed = home.run({"new-alarm", "alpha", "+5m", "hello", "--message-file", "f"});
    CHECK_EQ(swallowed.status, 0, swallowed.err);
    CHECK(has(swallowed.err, "vorn: warning: \"--message-file\" was stored as body text, not taken as an option"), swallowed.err);
    auto plain = home.run({"new-alarm", "alpha", "+5m", "/zoq-plan-phase", "19", "--research"});
    CHECK(plain.status == 0 && !has(plain.err, "warning"), plain.err);
    auto stored = vorn::new_alarm::load_with_mtime(home.pulses() / "alpha.json").entries;
    CHECK(stored.size() == 2 && stored[0].message == "hello --message-file f" &&
              stored[1].message == "/zoq-plan-phase 19 --research",
          "bodies are stored as typed");
}

// With a listener to fire it, an alarm already due says so and fires at once.
VORN_CASE(messages_e2e, new_alarm_already_due_fires_at_once) {
    vorn_home::Home home;
    home.setup("alpha");
    auto poll = home.poll("alpha");
    auto set = home.run({"new-alarm", "alpha", "+-1m", "ping"});
    CHECK_EQ(set.status, 0, set.err);
    // Wine names no holder of the listening socket: the wake goes out unverified, and the text says so.
    auto firing = platform::system_name() == "wine"
                      ? std::string("fires at once if alpha is listening (not verified), else when it next polls")
                      : std::string("fires at once");
    CHECK(has(set.err, "(1m ago: " + firing + "): \"ping\""), set.err);
    CHECK(poll.wait_for(10s) == std::optional<int>(0), poll.err());
    CHECK(poll.out().ends_with("): ping\n"), poll.out());
}

// Colour on a terminal unless NO_COLOR is set and not empty; plain bytes otherwise. The session-cleanup line keeps
// its fixed escapes everywhere. The terminal is a pseudo-terminal made by script(1).
VORN_CASE(messages_e2e, colour_only_on_a_terminal_without_no_color) {
    check::only_on({"linux"}, "the terminal is a pseudo-terminal from util-linux script(1)");
    CHECK(platform::exists("/usr/bin/script"), "util-linux script(1) is needed to make a terminal");
    vorn_home::Home home;
    struct Row {
        std::optional<std::string> no_color;
        bool coloured;
    };
    const Row rows[] = {{std::nullopt, true}, {"", true}, {"1", false}};
    for (const auto& row : rows) {
        auto child = vorn_home::start({"/usr/bin/script", "-q", "-e", "-c", std::string(VORN_BINARY) + " setup ../x",
                                       "/dev/null"},
                                      {{"KIV_HOME", home.scratch.path().string()}, {"NO_COLOR", row.no_color}});
        auto status = child.wait_for(20s);
        CHECK(status == std::optional<int>(64), "status ", status.value_or(-1), ": ", child.out(), child.err());
        // script(1) copies the terminal to its stdout.
        bool coloured = has(child.out(), "\x1b[31merror:\x1b[0m");
        CHECK_EQ(coloured, row.coloured, "NO_COLOR ", row.no_color.value_or("<unset>"), ": ", child.out());
        if (!row.coloured) CHECK(!has(child.out(), "\x1b"), child.out());
    }
    // Not a terminal: plain, whatever NO_COLOR says; the cleanup line keeps its escapes.
    home.run({"setup", "alpha"}, "", {{"VORN_SESSION_ID", "sess-c"}});
    auto cleaned = home.run({"cleanup-session", "sess-c"}, "", {{"NO_COLOR", "1"}});
    CHECK(has(cleaned.err, "\x1b[36m\u2716 CLEANED:alpha (session cleanup)\x1b[0m"), cleaned.err);
}

}  // namespace messages_e2e::tests
