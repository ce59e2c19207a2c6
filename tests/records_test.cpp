// Faults around the perch record and the files beside it, provoked with real processes: a writer killed with
// SIGKILL, links planted in a perch directory, command-line text that is not UTF-8, a home that cannot be had.
#include <functional>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/types.hpp"
#include "common/wrapper_state.hpp"
#include "platform/platform.hpp"
#include "vorn/pulse_store.hpp"
#include "vorn_home.hpp"

namespace records::tests {
namespace {

using namespace std::chrono_literals;

using vorn_home::Env;
using vorn_home::has;
using vorn_home::run_vorn;
using vorn_home::without_home;

// A file that is missing or cannot be read yields a placeholder that equals no expected text, so a
// link target that was deleted fails the comparisons below just as an overwritten one does.
std::string content(const std::filesystem::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

}  // namespace

// All 30 rounds share one path, so each new writer starts over the record that the killed one
// before it left. The record is read only after the writer has ended, which means that no later
// write can mend what the kill left behind.
VORN_CASE(records, a_writer_killed_at_any_moment_leaves_a_whole_record) {
    check::ScratchDir scratch;
    auto path = scratch.path() / "info.json";
    for (int round = 0; round < 30; ++round) {
        auto writer = check::spawn({VORN_RECORD_WRITER, path.string()});
        // Waits up to 5000 sleeps of 1 ms, and only the first round needs it: every later round
        // starts with a record that the round before has just read. The kill delay that follows is
        // 500 µs plus a remainder below 4000: round 10 gives 500 + 3970 = 4470 µs, round 11 wraps
        // to 500 + 367 = 867 µs.
        for (int i = 0; i < 5000 && !platform::exists(path); ++i) std::this_thread::sleep_for(1ms);
        // Spread the kills over the writer's loop instead of always landing at the same point of it.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 397 * round % 4000));
        writer.send_kill();
        auto status = writer.wait_for(5s);
        // Death by a signal is expected as 128 plus the signal's number, so SIGKILL gives 137. Any
        // other status, or none within 5 s, fails the round, because a writer that had already
        // finished would prove nothing about being interrupted.
        CHECK(status == std::optional<int>(128 + 9), "round ", round, ": the writer ended on its own: ", writer.err());
        auto record = common::types::read_info(path);
        CHECK(record.has_value(), "round ", round, ": ", record ? "" : record.error().message);
    }
}

VORN_CASE(records, links_in_a_perch_directory_are_never_written_through) {
    check::only_on({"linux", "windows"}, "Wine 8 cannot create symbolic links");
    check::ScratchDir scratch;
    auto home = scratch.path() / "home";
    auto perch = home / "vornery" / "alpha";
    // The perch directory is made by hand so that the links are in place before setup first runs.
    std::filesystem::create_directories(perch);
    const std::pair<const char*, const char*> links[] = {
        {"info.json", "outside-record"}, {"ready", "outside-ready"}, {".has-messages", "outside-marker"}};
    // Each target holds its own name after "precious", so the later comparison also notices
    // content that landed in the wrong target.
    for (auto [name, target] : links) {
        CHECK(platform::write_file(scratch.path() / target, std::string("precious ") + target).has_value());
        std::filesystem::create_symlink(scratch.path() / target, perch / name);
    }
    Env env{{"KIV_HOME", home.string()}};

    auto setup = run_vorn({"setup", "alpha"}, env);
    CHECK_EQ(setup.status, 0, setup.err);
    auto sent = run_vorn({"send", "alpha"}, env, "hello");
    CHECK_EQ(sent.status, 0, sent.err);
    for (auto [name, target] : links) {
        CHECK_EQ(content(scratch.path() / target), std::string("precious ") + target, "written through ", name);
    }
    // Only these two names must have stopped being links. For .has-messages the case asks no more
    // than that its target is unchanged.
    CHECK(!std::filesystem::is_symlink(perch / "info.json") && !std::filesystem::is_symlink(perch / "ready"),
          "setup replaces the links with files of its own");
    // The link's old target holds plain text and no record, so reading one here shows that setup
    // wrote a file of its own.
    auto record = common::types::read_info(perch / "info.json");
    CHECK(record && record->vorn_id == "alpha");
}

// Files replaced whole, by poll and in process: a link planted at the file, or at the temporary a format names, is
// replaced and its target left alone. Where the writer reports, a replacement that fails says so and leaves no
// temporary behind.
VORN_CASE(records, files_replaced_whole_take_the_place_of_planted_links) {
    check::only_on({"linux", "windows"}, "Wine 8 cannot create symbolic links");
    namespace fs = std::filesystem;
    check::ScratchDir scratch;
    auto home = scratch.path() / "home";
    auto perch = home / "vornery" / "alpha";
    std::vector<std::pair<std::string, std::optional<std::string>>> env{{"KIV_HOME", home.string()}};
    CHECK_EQ(run_vorn({"setup", "alpha"}, env).status, 0);
    // The mail is sent first so that the poll has something to deliver and can end. Both commands
    // run before either status is looked at, and a failure carries the error output of both.
    auto poll_with_mail = [&]() -> platform::Result<void> {
        auto sent = run_vorn({"send", "alpha"}, env, "hello");
        auto polled = run_vorn({"poll", "alpha"}, env);
        if (sent.status != 0 || polled.status != 0) return std::unexpected(platform::Error{sent.err + polled.err});
        return {};
    };
    auto pulses = scratch.path() / "pulses" / "alpha.json";
    fs::create_directories(pulses.parent_path());
    // The journal's path is derived from the pulse file's, which is why save_journal below is
    // given the pulse path although the row checks the journal.
    auto journal = vorn::pulse_store::journal_path(pulses);
    auto wrapper = scratch.path() / "wrapper-state.json";
    struct Row {
        const char* what;
        fs::path file;
        fs::path temp;  // the fixed temporary; empty: none
        std::function<platform::Result<void>()> write;
        bool reports;  // a failed replacement comes back as an error
    };
    const Row rows[] = {
        {"ready, by poll", perch / "ready", {}, poll_with_mail, false},
        {"the address file, by poll", perch / ".listen-address", {}, poll_with_mail, false},
        {"the wrapper state", wrapper, scratch.path() / "wrapper-state.json.tmp",
         [&] { return common::wrapper_state::write_atomic(wrapper, {"s", 1, 2}); }, true},
        {"a pulse file", pulses, vorn::pulse_store::temp_path(pulses),
         [&] { return vorn::pulse_store::save(pulses, {{1, "m"}}); }, true},
        {"a firing journal", journal, journal.string() + ".tmp",
         [&] { return vorn::pulse_store::save_journal(pulses, {7, {}}); }, true},
    };
    // Numbers the outside targets across all rows, so that no two links share one. The poll rows
    // have no temporary and take 0 and 1, the wrapper state takes 2 and 3, the pulse file 4 and 5,
    // the journal 6 and 7.
    int n = 0;
    for (const auto& row : rows) {
        std::vector<std::pair<fs::path, fs::path>> planted{{row.file, scratch.path() / ("outside-" + std::to_string(n++))}};
        if (!row.temp.empty()) planted.emplace_back(row.temp, scratch.path() / ("outside-" + std::to_string(n++)));
        for (const auto& [where, target] : planted) {
            CHECK(platform::write_file(target, "precious").has_value());
            // An earlier step may or may not have created this file. Removing a missing one is no
            // error, while creating a link over an existing name is.
            fs::remove(where);
            fs::create_symlink(target, where);
        }
        auto written = row.write();
        CHECK(written.has_value(), row.what, ": ", written ? "" : written.error().message);
        for (const auto& [where, target] : planted) {
            CHECK_EQ(content(target), std::string("precious"), row.what, ": written through ", where.string());
        }
        CHECK(!fs::is_symlink(row.file), row.what, ": the link is still there");
        // The poll rows end here, since their result tells only how the commands ended and not
        // whether this one file was replaced.
        if (!row.reports) continue;
        CHECK(fs::is_regular_file(row.file), row.what);
        fs::remove(row.file);
        // A directory with something in it cannot be replaced by renaming a file over it, so the
        // second write has to fail at its last step.
        fs::create_directories(row.file / "in-the-way");
        auto refused = row.write();
        CHECK(!refused, row.what, ": a directory in the way was reported as replaced");
        // Looks at the name itself without following it, so even a link whose target is gone would
        // count as left behind.
        CHECK(!fs::exists(fs::symlink_status(row.temp)), row.what, ": the temporary is left behind");
        CHECK(fs::exists(row.file / "in-the-way"), row.what);
    }
}

// The test never creates the home itself, so its mere existence after a run shows that a command
// acted before it judged its arguments.
VORN_CASE(records, text_that_is_not_utf8_is_refused_before_anything_is_created) {
    check::only_on({"linux"}, "Windows command lines are UTF-16: bytes that are not UTF-8 cannot reach a child (the "
                              "spawn turns them into U+FFFD)");
    check::ScratchDir scratch;
    auto home = scratch.path() / "home";
    Env env{{"KIV_HOME", home.string()}};
    struct Row {
        std::vector<std::string> args;
        const char* named;  // the argument the refusal must name
    };
    // Covers positional values, option values given separately and after an equals sign, and a
    // later word of a repeated argument. The refusal names the argument as declared, so -m is
    // expected as --message.
    const Row rows[] = {
        {{"setup", "beta", "m\xff"}, "[MODE]"},
        {{"setup", "\xff"}, "<ID>"},
        {{"poll", "gamma", "--setup", "--session-id", "\xff"}, "--session-id"},
        {{"poll", "--session-id=s\xff", "gamma", "--setup"}, "--session-id"},
        {{"send", "alpha", "b\xff"}, "[FROM]"},
        {{"deliver", "alpha", "--reply-to", "\xe2\x82"}, "--reply-to"},
        {{"new-alarm", "\xff", "+1m", "body"}, "<SELF_ID>"},
        {{"new-alarm", "alpha", "+1\xff", "body"}, "<TIME_SPEC>"},
        {{"cleanup-session", "\xed\xa0\x80"}, "[SESSION_ID]"},
        {{"stop", "--all", "\xc0\xaf"}, "[ID]"},
        {{"live", "signoff", "alpha", "-m", "\xff"}, "--message"},
        {{"live", "context-save", "alpha", "fine", "\xff"}, "[SUMMARY]..."},
    };
    for (const auto& row : rows) {
        auto ran = run_vorn(row.args, env, "body");
        CHECK(ran.status == 64 && has(ran.err, "UTF-8") && has(ran.err, row.named), row.args[0], " ", row.args[1], ": ",
              ran.status, " ", ran.err);
        CHECK(!platform::exists(home), row.args[0], " ", row.args[1], " created the home before refusing");
    }
    // The alarm body is the alarm command's to judge: it passes the command line.
    auto body = run_vorn({"new-alarm", "alpha", "+1m", "b\xff"}, env);
    // Other failures are accepted, as alpha was never set up here. It runs after the loop because
    // whatever it creates would upset the checks that the home does not exist.
    CHECK(body.status != 64 && !has(body.err, "was found in the value"), body.status, " ", body.err);
}

VORN_CASE(records, a_home_that_cannot_be_had_is_a_configuration_problem) {
    check::ScratchDir scratch;
    // A regular file where a directory is needed makes creation fail without relying on
    // permissions.
    auto file = scratch.path() / "a-file";
    CHECK(platform::write_file(file, "").has_value());
    // Windows has no further fallback after LOCALAPPDATA and USERPROFILE; the profile stands where Linux has HOME.
    const bool windows = platform::system_name() != "linux";
    const char* const advice = windows ? "LOCALAPPDATA or USERPROFILE must be set on Windows"
                                       : "set KIV_HOME, or XDG_DATA_HOME (an absolute path) or HOME";
    const std::string profile = windows ? "USERPROFILE" : "HOME";
    struct Row {
        std::vector<std::string> args;
        Env env;
        int status;
        const char* said;  // on standard error; nullptr: anything
    };
    // The three creation failures differ by where the file stands: above KIV_HOME, in place of the
    // profile directory, or as KIV_HOME itself, where only the vornery directory below it fails.
    // The poll without an ID expects 64 and not 78, so wrong usage is reported before the home is
    // looked for.
    const Row rows[] = {
        {{"list"}, without_home(), 78, advice},
        {{"setup", "alpha"}, without_home(), 78, advice},
        {{"send", "alpha"}, without_home(), 78, advice},
        {{"new-alarm", "alpha", "+1m", "hi"}, without_home(), 78, advice},
        {{"list"}, without_home({{"XDG_DATA_HOME", "relative"}, {"HOME", ""}}), 78, advice},
        {{"list"}, without_home({{"KIV_HOME", (file / "home").string()}}), 78, "Failed to create KIV_HOME directory: "},
        {{"list"}, without_home({{profile, file.string()}}), 78, "Failed to create kiv home directory: "},
        {{"list"}, without_home({{"KIV_HOME", file.string()}}), 78, "Failed to create vornery directory: "},
        // Nothing below the home is needed to answer these.
        {{"--version"}, without_home(), 0, nullptr},
        {{"help", "setup"}, without_home(), 0, nullptr},
        {{"poll"}, without_home(), 64, "<ID>"},
    };
    for (const auto& row : rows) {
        auto ran = run_vorn(row.args, row.env, "body");
        CHECK(ran.status == row.status && (row.said == nullptr || has(ran.err, row.said)), row.args[0], ": ", ran.status,
              " ", ran.err);
        // Checked for every row, so that advice meant for Windows cannot slip into any message on
        // Linux.
        CHECK(windows || !has(ran.err, "must be set on Windows"), ran.err);
    }
}

}  // namespace records::tests
