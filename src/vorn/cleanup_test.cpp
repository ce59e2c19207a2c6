/*
 * Runs cleanup_session_in on perches laid out by hand in a scratch context, and tries
 * terminate_process separately. The cleanup cases write info.json either as raw text or through
 * write_info, pass an empty keep_whole, and then judge by the remaining files, the fate of real
 * child processes and the captured report lines. The capture is installed just before the cleanup
 * and the previous one put back right after it.
 */
#include "vorn/cleanup.hpp"

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/types.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"

namespace vorn::cleanup::tests {

VORN_CASE(vorn::cleanup, matching_is_by_whole_value_and_files_are_spared) {
    check::ScratchContext home;
    auto vornery = home.vornery();
    auto perch = [&](const std::string& name, const std::string& info) {
        std::filesystem::create_directories(vornery / name / "inbox");
        CHECK(platform::write_file(vornery / name / "info.json", info).has_value());
        // The first four names and inbox/a.msg are what a soft stop removes. keep.txt and
        // inbox/b.MSG must survive; the latter differs from a message only in the case of its
        // extension.
        for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "keep.txt", "inbox/a.msg", "inbox/b.MSG"}) {
            CHECK(platform::write_file(vornery / name / f, "").has_value());
        }
    };
    auto record = [](const std::string& name, const std::string& session, const char* state) {
        // The text has no space after the colon of session_id, because cleanup looks for the
        // compact form "session_id":"<id>" in the raw file.
        return R"({"vorn_id":")" + name + R"(","started":"s","mode":"m","pid":)" + std::to_string(check::unused_pid()) +
               R"(,"session_id":")" + session + R"(","state":")" + state + R"("})";
    };
    // sess-AB begins with sess-A, so a search without the closing quote would take this perch too:
    // "session_id":"sess-A" is not contained in "session_id":"sess-AB".
    perch("ab", record("ab", "sess-AB", "listener"));
    perch("a", record("a", "sess-A", "live"));
    // The session matches as text, but the state is no known one and the other fields are absent,
    // so parsing fails and the perch takes the removal path instead of the soft stop.
    perch("broken", R"({"session_id":"sess-A", "state": "nonsense"})");
    CHECK(platform::write_file(vornery / ".session-cache", "x").has_value());
    CHECK(platform::write_file(vornery / "plain-file", "x").has_value());

    std::string captured;
    auto* previous = platform::set_thread_capture(&captured);
    CHECK(cleanup_session_in(home.context(), "sess-A", {}).has_value());
    // The capture points at a local string, so it must be taken out before that string goes out of
    // scope.
    platform::set_thread_capture(previous);

    CHECK(platform::exists(vornery / "ab" / "ready"), "sess-AB must not match sess-A");
    CHECK(!platform::exists(vornery / "broken"), "an unparseable matching record is removed");
    for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
        CHECK(!platform::exists(vornery / "a" / gone), gone);
    }
    for (const char* kept : {"info.json", "keep.txt", "inbox/b.MSG"}) CHECK(platform::exists(vornery / "a" / kept), kept);
    CHECK(!platform::exists(vornery / ".session-cache"));
    CHECK(platform::exists(vornery / "plain-file"), "plain files in vornery are untouched");
    // Pins the whole line byte for byte, colour codes and newline included; for the broken perch
    // the name and wording are enough.
    CHECK(captured.find("\x1b[36m\u2716 CLEANED:a (session cleanup)\x1b[0m\n") != std::string::npos, captured);
    CHECK(captured.find("CLEANED:broken (session cleanup)") != std::string::npos, captured);
}

VORN_CASE(vorn::cleanup, only_parsed_records_of_the_session_terminate_their_process) {
    check::ScratchContext home;
    auto vornery = home.vornery();
    auto sleeper = [] {
        return check::spawn({VORN_SLEEPER_BINARY, "30"});
    };
    // The children start before their records are written. In the other order a process could look
    // younger than its record, and cleanup would take its pid for a reused one.
    auto listener = sleeper();
    auto broken = sleeper();
    std::filesystem::create_directories(vornery / "listener");
    std::filesystem::create_directories(vornery / "broken");
    common::types::InfoJson record{"listener", "s", "m", common::types::PidValue::number(listener.pid()), "sess-T",
                                   common::types::PerchState::Listener, {}, {}, {}};
    CHECK(common::types::write_info(vornery / "listener" / "info.json", record).has_value());
    // Matches the session and names a live pid, but is no record: nothing may be signalled for it.
    CHECK(platform::write_file(vornery / "broken" / "info.json",
                               R"({"pid":)" + std::to_string(broken.pid()) + R"(,"session_id":"sess-T"})").has_value());
    std::string captured;
    auto* previous = platform::set_thread_capture(&captured);
    CHECK(cleanup_session_in(home.context(), "sess-T", {}).has_value());
    platform::set_thread_capture(previous);
    // SIGTERM on Linux; TerminateProcess with exit code 1 on Windows.
    const int terminated = platform::system_name() == "linux" ? 128 + 15 : 1;
    // On Linux the expected value is 128 + 15 = 143, which also tells a terminated sleeper from
    // one that ended by itself with another code.
    CHECK(listener.wait_for(std::chrono::seconds(5)) == std::optional<int>(terminated),
          "the listener's process is terminated");
    // An empty result means the child is still running. The 300 ms give a wrongly sent signal time
    // to show; checking at once could pass too early.
    CHECK(!broken.wait_for(std::chrono::milliseconds(300)).has_value(), "an unparseable record terminates nothing");
    CHECK(!platform::exists(vornery / "broken"));
}

VORN_CASE(vorn::cleanup, a_pid_reused_after_the_record_was_written_is_not_signalled) {
    check::ScratchContext home;
    auto vornery = home.vornery();
    auto child = check::spawn({VORN_SLEEPER_BINARY, "30"});
    std::filesystem::create_directories(vornery / "listener");
    common::types::InfoJson record{"listener", "s", "m", common::types::PidValue::number(child.pid()), "sess-R",
                                   common::types::PerchState::Listener, {}, {}, {}};
    // This write has to come before the back-dating below, since writing sets the modification
    // time afresh. With the record an hour old, the child started about 3600 s after it, far
    // beyond the 1 s of kRecordTimeSlack, so the provenance is StartedAfterRecord.
    CHECK(common::types::write_info(vornery / "listener" / "info.json", record).has_value());
    // Written an hour ago, the record cannot describe a process that started just now: its pid was reused.
    std::filesystem::last_write_time(vornery / "listener" / "info.json",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::string captured;
    auto* previous = platform::set_thread_capture(&captured);
    CHECK(cleanup_session_in(home.context(), "sess-R", {}).has_value());
    platform::set_thread_capture(previous);
    CHECK(!child.wait_for(std::chrono::milliseconds(300)).has_value(), "an unrelated process was signalled");
    // Only the signal is withheld: the perch itself is still acted on and reported.
    CHECK(captured.find("CLEANED:listener") != std::string::npos, captured);
}

// Nothing is written or removed through a link, only regular files are removed, and a name that is not UTF-8 is
// reported readably.
VORN_CASE(vorn::cleanup, links_directories_and_odd_names_are_treated_safely) {
    check::only_on({"linux", "windows"}, "Wine 8 cannot create symbolic links");
    check::ScratchContext home;
    auto vornery = home.vornery();
    // The pid is the status word BUSY, so no process is involved and the case turns on files
    // alone.
    auto perch = [&](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        CHECK(platform::write_file(dir / "info.json", R"({"vorn_id":"p","started":"s","mode":"m","pid":"BUSY",)"
                                                      R"("session_id":"sess-L","state":"listener"})").has_value());
        CHECK(platform::write_file(dir / "ready", "").has_value());
    };
    // This target lies outside vornery but carries a matching record, so being reached through a
    // link is the only thing that spares it.
    auto elsewhere = home.path() / "elsewhere";
    perch(elsewhere);
    std::filesystem::create_directories(elsewhere / "inbox");
    CHECK(platform::write_file(elsewhere / "inbox" / "a.msg", "").has_value());
    std::filesystem::create_directory_symlink(elsewhere, vornery / "linked");

    perch(vornery / "real");
    // The directory x.msg passes the test on the name and must fail the one for a regular file;
    // y.msg beside it shows that real messages still go.
    std::filesystem::create_directories(vornery / "real" / "inbox" / "x.msg");
    CHECK(platform::write_file(vornery / "real" / "inbox" / "y.msg", "").has_value());

    auto outside_inbox = home.path() / "outside-inbox";
    std::filesystem::create_directories(outside_inbox);
    CHECK(platform::write_file(outside_inbox / "z.msg", "").has_value());
    perch(vornery / "inbox-linked");
    // Here the perch is a real directory and only its inbox is a link, so it is soft-stopped and
    // loses ready while z.msg behind the link stays.
    std::filesystem::create_directory_symlink(outside_inbox, vornery / "inbox-linked" / "inbox");

    // A name that is not UTF-8: a stray byte on Linux, an unpaired surrogate in Windows' UTF-16 names.
    perch(vornery / (platform::system_name() == "linux" ? std::filesystem::path("odd\xff")
                                                        : std::filesystem::path(std::wstring(L"odd") + wchar_t(0xD800))));

    std::string captured;
    auto* previous = platform::set_thread_capture(&captured);
    CHECK(cleanup_session_in(home.context(), "sess-L", {}).has_value());
    platform::set_thread_capture(previous);

    CHECK(platform::exists(elsewhere / "ready") && platform::exists(elsewhere / "inbox" / "a.msg"),
          "a linked perch was stopped through its link");
    // The prefix matters in this search: inbox-linked is rightly reported, and a search for
    // "linked" alone would find it.
    CHECK(captured.find("CLEANED:linked") == std::string::npos, captured);
    CHECK(std::filesystem::is_directory(vornery / "real" / "inbox" / "x.msg"), "a directory named x.msg is no message");
    CHECK(!platform::exists(vornery / "real" / "inbox" / "y.msg") && !platform::exists(vornery / "real" / "ready"));
    CHECK(platform::exists(outside_inbox / "z.msg"), "an inbox link led the removals elsewhere");
    CHECK(!platform::exists(vornery / "inbox-linked" / "ready"));
    // EF BF BD is U+FFFD in UTF-8. One replacement character is expected on either system, for the
    // byte FF as for the lone surrogate D800.
    CHECK(captured.find("CLEANED:odd\xEF\xBF\xBD (session cleanup)") != std::string::npos, captured);
}

VORN_CASE(vorn::cleanup, terminate_refuses_pids_that_are_not_a_perch_process) {
    // On POSIX, kill takes a signed pid: 0 means the caller's own process group, and 0xFFFFFFFF
    // would turn into -1, every process the caller may signal. 0x80000000 would turn negative as
    // well, 1 is the init process, and the last refusal keeps the test from ending itself.
    for (std::uint32_t pid : {0u, 1u, platform::process_id(), 0x80000000u, 0xFFFFFFFFu}) {
        CHECK(!platform::terminate_process(pid), "pid ", pid, " must be refused");
    }
}

}  // namespace vorn::cleanup::tests
