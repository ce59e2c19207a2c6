// `vorn list`, `list-working` and `stop --all` through the real binary, on homes whose perches are in every state
// the table tells apart; and the promise that listing changes nothing on disk.
#include <algorithm>
#include <map>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "vorn/pulse_store.hpp"
#include "vorn_home.hpp"

namespace list_e2e::tests {
namespace {

using namespace std::chrono_literals;
using vorn_home::Ran;
using common::types::PerchState;

// Adds writers that put records, mail and alarms straight on disk, so a test can give a perch a
// state without running the process that would lead to it. They are const because they change the
// disk, not the object.
struct Home : vorn_home::Home {
    // Runs vorn with the zone fixed, for the local times in the table.
    Ran run_in_zone(std::vector<std::string> args) const {
        // POSIX writes the offset with its sign reversed: JST-9 is nine hours ahead of UTC, with
        // no daylight saving. The date in the ALARMS column then does not depend on the machine's
        // own zone.
        return run(std::move(args), "", {{"TZ", "JST-9"}});
    }

    // The defaults describe a plain listening perch without session or parent; an empty session is
    // expected as "-" in the table.
    void record(const std::string& id, PerchState state, common::types::PidValue pid, const std::string& session = "",
                const std::string& mode = "listen", std::optional<std::string> parent = std::nullopt) const {
        std::filesystem::create_directories(vornery() / id);
        auto r = common::types::InfoJson::create(id, mode, 0, session, state, std::nullopt);
        // The create call above takes neither pid nor parent, so both must be set on the record
        // before it is written.
        r.pid = std::move(pid);
        r.parent_id = std::move(parent);
        CHECK(common::types::write_info(vornery() / id / "info.json", r).has_value());
    }

    // A count of zero makes no call to the spool, so mail(id, 0, 2) stores two deferred messages
    // and nothing else. In the table, waiting mail is a bare number and deferred mail carries a
    // "d": 3 and 2 show as "3+2d".
    void mail(const std::string& id, int waiting, int deferred) const {
        for (int i = 0; i < waiting; ++i) CHECK(common::spool::spool_message(id, "x", "w", vornery()).has_value());
        for (int i = 0; i < deferred; ++i) {
            CHECK(common::spool::spool_message_deferred(id, "x", "d", vornery()).has_value());
        }
    }

    // The epochs are seconds since 1970 in UTC and are saved in the order given, so a caller can
    // put a later alarm first.
    void alarms(const std::string& id, std::vector<std::int64_t> epochs) const {
        std::vector<vorn::pulse_store::PulseEntry> entries;
        for (auto epoch : epochs) entries.push_back({epoch, "alarm"});
        std::filesystem::create_directories(pulses());
        CHECK(vorn::pulse_store::save(pulses() / (id + ".json"), entries).has_value());
    }
};

// The cells of a table line: the texts between runs of two or more blanks.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        auto gap = line.find("  ", pos);
        // A single blank stays inside its cell, so "2 2099-01-01" is one cell. For the last cell
        // gap is npos, and substr cuts the oversized length at the end of the line.
        out.push_back(line.substr(pos, gap - pos));
        if (gap == std::string::npos) break;
        // If only blanks follow, this gives npos, which is not below the line's size, so the loop
        // ends without adding an empty cell.
        pos = line.find_first_not_of(' ', gap);
    }
    return out;
}

// Where each cell of a line begins.
std::vector<std::size_t> starts(const std::string& line) {
    std::vector<std::size_t> out;
    std::size_t pos = 0;
    while (pos != std::string::npos && pos < line.size()) {
        out.push_back(pos);
        auto gap = line.find("  ", pos);
        // The split must stay the same as in cells(), or the positions would belong to other texts
        // than the ones compared. npos ends the loop both after the last cell and after trailing
        // blanks.
        pos = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    }
    return out;
}

// A final newline adds no empty last line: "a\nb\n" gives two lines. An empty line in the middle
// is kept as an empty string, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Checks a table cell by cell, that every column is aligned under its header, and that it fits 80 columns.
void check_table(const std::string& text, const std::vector<std::vector<std::string>>& expected) {
    // The expected rows include the header as row 0, so lines and rows pair up by index.
    auto lines = lines_of(text);
    CHECK(!text.empty() && text.back() == '\n', text);
    CHECK_EQ(lines.size(), expected.size(), text);
    auto header = starts(lines[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        CHECK(cells(lines[i]) == expected[i], "line ", i, " is '", lines[i], "'\n", text);
        // Comparing whole vectors also demands as many cells as the header has. A column with
        // nothing to tell must therefore print a mark such as "-", since a blank one would vanish
        // into the gap.
        CHECK(starts(lines[i]) == header, "line ", i, " is not aligned with the header:\n", text);
        CHECK(lines[i].size() <= 80 && lines[i].back() != ' ', "line ", i, " is ", lines[i].size(), " wide:\n", text);
    }
}

const std::vector<std::string> kHeader{"ID", "STATE", "MODE", "PID", "SESSION", "PENDING", "ALARMS", "ONLINE"};
// Longer than the SESSION column shows: the tables expect only its first eight characters,
// 0f8e2c4a, while a short value such as sess-a appears whole.
constexpr const char* kUuid = "0f8e2c4a-1b3d-4e5f-9a7b-6c5d4e3f2a1b";

}  // namespace

// Builds all the perches first, then reads the same home through list, list --online, list-working
// and whoami. The poll and the two helper processes must still run when the table is made, because
// their pids decide what the PID column shows.
VORN_CASE(list_e2e, twenty_perches_in_mixed_states) {
    Home home;
    // Listening, with a session: PID and ONLINE from the running poll.
    CHECK(home.spawn({"setup", "agent1"}, "", {{"VORN_SESSION_ID", "sess-a"}}).wait_for(20s) == std::optional(0));
    // Stays alive until the end of the case; agent1 is the one row with ONLINE "yes".
    auto poll = home.poll("agent1");
    home.setup("agent2");                                                  // never ran: pid "BUSY"
    home.record("agent3", PerchState::Listener, common::types::PidValue::number(check::unused_pid()));  // died
    home.setup("agent10");
    // Both kinds of mail give "3+2d"; agent11 below has deferred mail alone, where the zero is
    // dropped and "2d" remains.
    home.mail("agent10", 3, 2);
    home.setup("agent11");
    home.mail("agent11", 0, 2);
    // A pid reused by a process that started after the record was written is not the perch's.
    auto stranger = check::spawn({VORN_SLEEPER_BINARY, "30"});
    home.record("agent12", PerchState::Listener, common::types::PidValue::number(stranger.pid()));
    // Moves the record's time back an hour, so that the process, started just now, is younger than
    // the record. Without this step the record would be the younger one, as with agent13, and the
    // pid would be shown.
    CHECK(platform::set_modification_time(home.vornery() / "agent12" / "info.json",
                                          std::chrono::system_clock::now() - 1h)
              .has_value());
    // A live process recorded after it started is shown, though it does not listen.
    auto worker = check::spawn({VORN_SLEEPER_BINARY, "30"});
    home.record("agent13", PerchState::Capsule, common::types::PidValue::number(worker.pid()), "", "capsule");
    home.setup("agent9");
    // An unreadable pulse file turns only the ALARMS cell into "?"; the rest of the row stays, and
    // list still exits with 0 and an empty stderr.
    CHECK(platform::write_file(home.pulses() / "agent9.json", "not json").has_value());
    home.setup("alarmed");
    // The earlier alarm stands second in the list, so taking the first entry instead of the
    // minimum would print the wrong date. The cell gives the count, then the date: "2 2099-01-01".
    home.alarms("alarmed", {4102444800, 4070908800 - 1800});  // the earlier: 2098-12-31T23:30Z, New Year in JST
    home.setup("overdue");
    // This time is long past, so the cell says "1 due" in place of a date.
    home.alarms("overdue", {1700000000});
    home.record("lead", PerchState::Listener, common::types::PidValue::text("BUSY"), kUuid);
    // Recorded in neither natural nor byte order. The table must give w1, w2, w10, comparing
    // digits as a number; byte order would put w10 before w2.
    for (const char* w : {"lead-w10", "lead-w2", "lead-w1"}) {
        home.record(w, PerchState::Working, common::types::PidValue::text("BUSY"), kUuid, "worker", "lead");
    }
    home.mail("lead-w2", 1, 0);
    home.record("alpha-psyche", PerchState::Psyche, common::types::PidValue::text("BUSY"), "", "psyche");
    std::filesystem::create_directories(home.vornery() / "broken");
    // The directory is there but its record cannot be parsed. The row must still appear, with "?"
    // for state, mode and session, which come from the record.
    CHECK(platform::write_file(home.vornery() / "broken" / "info.json", "{").has_value());
    home.record("live1", PerchState::Live, common::types::PidValue::text("BUSY"), "", "live");
    home.record("spine1", PerchState::Spine, common::types::PidValue::text("BUSY"), "", "spine");
    home.record("touch1", PerchState::Touch, common::types::PidValue::text("BUSY"), "", "touch");
    home.record("capsule1", PerchState::Capsule, common::types::PidValue::text("BUSY"), "", "capsule");

    auto p1 = std::to_string(poll.pid());
    auto p13 = std::to_string(worker.pid());
    auto listed = home.run_in_zone({"list"});
    // The empty stderr matters as well: the broken perch and the broken pulse file are told in the
    // table alone.
    CHECK(listed.status == 0 && listed.err.empty(), listed.status, listed.err);
    check_table(listed.out, {
                                kHeader,
                                {"agent1", "listener", "listen", p1, "sess-a", "0", "-", "yes"},
                                {"agent2", "listener", "listen", "-", "-", "0", "-", "no"},
                                {"agent3", "listener", "listen", "-", "-", "0", "-", "no"},
                                {"agent9", "listener", "listen", "-", "-", "0", "?", "no"},
                                {"agent10", "listener", "listen", "-", "-", "3+2d", "-", "no"},
                                {"agent11", "listener", "listen", "-", "-", "2d", "-", "no"},
                                {"agent12", "listener", "listen", "-", "-", "0", "-", "no"},
                                {"agent13", "capsule", "capsule", p13, "-", "0", "-", "no"},
                                {"alarmed", "listener", "listen", "-", "-", "0", "2 2099-01-01", "no"},
                                {"alpha-psyche", "psyche", "psyche", "-", "-", "0", "-", "no"},
                                {"broken", "?", "?", "-", "?", "0", "-", "no"},
                                {"capsule1", "capsule", "capsule", "-", "-", "0", "-", "no"},
                                {"lead", "listener", "listen", "-", "0f8e2c4a", "0", "-", "no"},
                                {"lead-w1", "working", "worker", "-", "0f8e2c4a", "0", "-", "no"},
                                {"lead-w2", "working", "worker", "-", "0f8e2c4a", "1", "-", "no"},
                                {"lead-w10", "working", "worker", "-", "0f8e2c4a", "0", "-", "no"},
                                {"live1", "live", "live", "-", "-", "0", "-", "no"},
                                {"overdue", "listener", "listen", "-", "-", "0", "1 due", "no"},
                                {"spine1", "spine", "spine", "-", "-", "0", "-", "no"},
                                {"touch1", "touch", "touch", "-", "-", "0", "-", "no"},
                            });

    auto online = home.run_in_zone({"list", "--online"});
    CHECK(online.status == 0 && online.err.empty(), online.err);
    // agent13 has a live pid and is still left out, because online means listening and not merely
    // running.
    check_table(online.out, {kHeader, {"agent1", "listener", "listen", p1, "sess-a", "0", "-", "yes"}});
    auto workers = home.run_in_zone({"list-working", "lead"});
    CHECK(workers.status == 0 && workers.err.empty(), workers.err);
    // The lead itself is no row here: its state is listener, and only its working children are
    // wanted.
    check_table(workers.out, {kHeader,
                              {"lead-w1", "working", "worker", "-", "0f8e2c4a", "0", "-", "no"},
                              {"lead-w2", "working", "worker", "-", "0f8e2c4a", "1", "-", "no"},
                              {"lead-w10", "working", "worker", "-", "0f8e2c4a", "0", "-", "no"}});
    // The short session is for the eye; whoami still matches the whole value.
    auto me = home.spawn({"whoami"}, "", {{"VORN_SESSION_ID", kUuid}});
    CHECK(me.wait_for(20s) == std::optional(0), me.err());
    // Lead and workers share the session, so all four match, in the same natural order as the
    // table.
    CHECK_EQ(me.out(), "lead\nlead-w1\nlead-w2\nlead-w10\n");
    poll.send_terminate();
    poll.wait_for(5s);
}

// A long list is read by several threads at once: every perch still shows its own facts, in natural order.
VORN_CASE(list_e2e, a_long_list_keeps_each_perch_its_own_facts_and_the_order) {
    Home home;
    constexpr int kPerches = 150;
    for (int i = 0; i < kPerches; ++i) {
        auto id = "p" + std::to_string(i);
        // The periods 5, 4 and 3 of session, waiting and deferred mail share no factor, so a
        // combination comes back only after 60 perches. A row that took a neighbour's facts would
        // show.
        home.record(id, PerchState::Listener, common::types::PidValue::text("BUSY"), i % 5 == 0 ? kUuid : "");
        home.mail(id, i % 4, i % 3 == 0 ? 1 : 0);
    }
    auto listed = home.run_in_zone({"list"});
    CHECK(listed.status == 0 && listed.err.empty(), listed.status, listed.err);
    std::vector<std::vector<std::string>> expected{kHeader};
    // Counting up gives the natural order, p2 before p10, which is the order the table must have.
    for (int i = 0; i < kPerches; ++i) {
        const int waiting = i % 4;
        const bool deferred = i % 3 == 0;
        // Perch 4 has no mail and shows "0", perch 2 shows "2", perch 0 has only a deferred
        // message and shows "1d", and perch 3 shows "3+1d".
        std::string pending = waiting == 0 && !deferred ? "0"
                              : !deferred            ? std::to_string(waiting)
                              : waiting == 0         ? "1d"
                                                     : std::to_string(waiting) + "+1d";
        expected.push_back({"p" + std::to_string(i), "listener", "listen", "-", i % 5 == 0 ? "0f8e2c4a" : "-", pending,
                            "-", "no"});
    }
    check_table(listed.out, expected);
}

// An empty result is no failure: the status is 0, stdout stays empty for a caller that reads rows,
// and the hint goes to stderr.
VORN_CASE(list_e2e, nothing_to_list_says_what_to_do) {
    Home home;
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // These need a home without any perch, so they run before the setup below.
    const Case empty[] = {
        {{"list"}, "vorn: no perches yet; create one with: vorn setup NAME\n"},
        {{"list-working"}, "vorn: no working perches\n"},
    };
    for (const auto& c : empty) {
        auto r = home.run(c.args);
        CHECK(r.status == 0 && r.out.empty() && r.err == c.err, c.args[0], ": ", r.status, "\n", r.out, r.err);
    }
    // One perch that neither listens nor works: the home is no longer empty, yet both filters find
    // nothing, and the hints must differ from those above.
    home.setup("alpha");
    const Case idle[] = {
        {{"list", "--online"}, "vorn: no perch is online (vorn list shows them all)\n"},
        {{"list-working", "alpha"}, "vorn: no working perches of alpha\n"},
    };
    for (const auto& c : idle) {
        auto r = home.run(c.args);
        CHECK(r.status == 0 && r.out.empty() && r.err == c.err, c.args[0], ": ", r.status, "\n", r.out, r.err);
    }
}

VORN_CASE(list_e2e, stop_all_names_what_it_stopped_and_sums_up) {
    Home home;
    for (const char* id : {"agent1", "agent2", "agent10", "idle1", "idle2"}) home.setup(id);
    // A directory without a record is not counted: the sums below are 2 + 3 and 0 + 5, the five
    // perches set up above.
    std::filesystem::create_directories(home.vornery() / "broken");
    // agent10 starts first, but the output must name agent2 first: the order is the natural one,
    // not that of starting.
    auto first = home.poll("agent10");
    auto second = home.poll("agent2");
    auto stopped = home.run({"stop", "--all"});
    CHECK(stopped.status == 0, stopped.err);
    CHECK_EQ(stopped.out, "agent2\nagent10\n");
    CHECK_EQ(stopped.err, "vorn: stopped 2 perches; 3 were not running\n");
    CHECK(first.wait_for(5s).has_value() && second.wait_for(5s).has_value(), "both polls end");
    // A second run finds nothing to stop and still succeeds, so stopping twice does no harm to the
    // exit status.
    auto again = home.run({"stop", "--all"});
    CHECK(again.status == 0 && again.out.empty(), again.out);
    CHECK_EQ(again.err, "vorn: stopped 0 perches; 5 were not running\n");
}

// Listing reads spools, the registry and pulse files, in use or at rest, and must leave every byte, time stamp and
// directory entry as it was; a perch without a spool gets none.
VORN_CASE(list_e2e, listing_changes_no_file) {
    Home home;
    for (const char* id : {"rest", "held", "bare", "lead-w1"}) {
        // The comparison goes through std::string because id is a char pointer, and comparing two
        // pointers would not compare the text.
        home.record(id, id == std::string("lead-w1") ? PerchState::Working : PerchState::Listener,
                    common::types::PidValue::text("BUSY"), "sess-1", "listen", "lead");
    }
    home.mail("rest", 2, 1);
    home.mail("held", 1, 0);
    home.mail("lead-w1", 1, 0);
    home.alarms("rest", {4102444800});
    // An address for a name that has no record: the table at the end has no row for it, and the
    // listings must leave the entry alone.
    CHECK(common::listener::register_address("gone", "127.0.0.1:1", home.vornery()).has_value());
    // A writer that keeps its connection open keeps -wal and -shm beside its spool.
    auto holder = common::spool::open_spool("held", home.vornery());
    CHECK(holder.has_value());
    // Makes sure the in-use state is really there. SQLite normally removes the -wal file when the
    // last connection closes, so holder has to live through all the snapshots.
    CHECK(platform::exists(home.vornery() / "held" / "spool.db-wal"));
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        // Covers the whole scratch directory, directories included. A directory's time stamp
        // changes when an entry comes or goes, so a temporary file made and deleted between two
        // snapshots can still show.
        for (const auto& item : std::filesystem::recursive_directory_iterator(home.scratch.path())) {
            auto mtime = platform::modification_time(item.path());
            files[item.path().string()] = std::to_string(platform::file_size(item.path()).value_or(0)) + " " +
                                          std::to_string(mtime ? mtime->time_since_epoch().count() : 0);
        }
        return files;
    };
    // Taken once, so each command is measured against the state before the first of them and small
    // changes cannot add up unseen.
    auto before = snapshot();
    for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"list", "--online"}, {"list-working"},
                                          {"whoami"}}) {
        auto child = home.spawn(args, "", {{"VORN_SESSION_ID", "sess-1"}});
        CHECK(child.wait_for(20s) == std::optional(0), args[0], ": ", child.err());
        auto after = snapshot();
        for (const auto& [path, state] : after) {
            CHECK(before.contains(path), args[0], " created ", path);
            CHECK_EQ(state, before[path], args[0], " changed ", path);
        }
        // The loop has shown that each path found now was there before, so equal counts mean that
        // none has gone.
        CHECK_EQ(after.size(), before.size(), args[0], " removed a file");
    }
    auto listed = home.run_in_zone({"list"});
    CHECK(listed.status == 0 && listed.err.empty(), listed.err);
    // Shows that the commands had real mail and alarms to read. The last alarm is midnight UTC,
    // nine in the morning in the fixed zone, so the date is the same in both.
    check_table(listed.out, {kHeader,
                             {"bare", "listener", "listen", "-", "sess-1", "0", "-", "no"},
                             {"held", "listener", "listen", "-", "sess-1", "1", "-", "no"},
                             {"lead-w1", "working", "listen", "-", "sess-1", "1", "-", "no"},
                             {"rest", "listener", "listen", "-", "sess-1", "2+1d", "1 2100-01-01", "no"}});
}

}  // namespace list_e2e::tests
