// Alarms through the real vorn binary: firing survives kill -9 at any moment without firing anything twice, and
// a refused new-alarm leaves the pulse file exactly as it was.
#include <map>
#include <thread>

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/spool.hpp"
#include "compat/new_alarm_compat.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn_home.hpp"

namespace alarms_e2e::tests {
namespace {

using namespace std::chrono_literals;
using vorn::new_alarm::PulseEntry;

constexpr int kDistinct = 297;
constexpr int kTwins = 3;

// A private KIV_HOME with the perch alpha; its runs get 30 s, as a poll fires 300 alarms.
struct Home : vorn_home::Home {
    std::int64_t now = vorn::new_alarm::now_secs();

    Home() {
        timeout = 30s;
        setup("alpha");
    }

    std::filesystem::path pulse_file() const { return pulses() / "alpha.json"; }

    // 300 due alarms (three of them alike) and one for later.
    void write_alarms() const {
        std::vector<PulseEntry> entries;
        for (int i = 0; i < kDistinct; ++i) entries.push_back({1, "due-" + std::to_string(i)});
        for (int i = 0; i < kTwins; ++i) entries.push_back({2, "twin"});
        entries.push_back({now + 3600, "later"});
        std::filesystem::create_directories(pulse_file().parent_path());
        vorn::new_alarm::write_back(pulse_file(), entries);
    }

    // How often each alarm body reached alpha's spool, delivered or not.
    std::map<std::string, int> spooled() const {
        std::map<std::string, int> counts;
        auto db = common::spool::open_spool("alpha", vornery());
        CHECK(db.has_value(), db.error().message);
        auto stmt = db->prepare("SELECT body FROM messages WHERE from_id = ?1");
        CHECK(stmt.has_value());
        stmt->bind(1, std::string_view("alpha"));
        while (stmt->step().value_or(false)) {
            auto body = stmt->column_text(0).value_or("");
            auto colon = body.find("): ");
            ++counts[colon == std::string::npos ? body : body.substr(colon + 3)];
        }
        return counts;
    }

    // A later poll finishes whatever the killed one left; afterwards every alarm is in the spool exactly once.
    void check_each_fired_once(const std::string& context) const {
        auto next = run({"poll", "alpha", "--pulse-interval", "2"});
        CHECK_EQ(next.status, 0, context, ": ", next.err);
        auto counts = spooled();
        for (int i = 0; i < kDistinct; ++i) {
            auto name = "due-" + std::to_string(i);
            CHECK_EQ(counts[name], 1, context, ": ", name);
        }
        CHECK_EQ(counts["twin"], kTwins, context);
        CHECK_EQ(counts.size(), static_cast<std::size_t>(kDistinct + 1), context, ": nothing else was spooled");
        std::vector<PulseEntry> left{{now + 3600, "later"}};
        CHECK(vorn::new_alarm::load_with_mtime(pulse_file()).entries == left, context, ": only the later alarm stays");
        for (const auto& item : std::filesystem::directory_iterator(pulse_file().parent_path())) {
            auto name = item.path().filename().string();
            CHECK(name == "alpha.json" || name == "alpha.json.lock", context, ": left behind: ", name);
        }
    }
};

}  // namespace

// vorn-faults dies right after the named step of the firing.
VORN_CASE(alarms_e2e, kill_9_at_each_firing_step_fires_every_alarm_once) {
    for (const char* point : {"journal", "spooled", "rewritten"}) {
        Home home;
        home.write_alarms();
        auto killed = home.run_as(VORN_FAULTS_BINARY, {"poll", "alpha"}, "", {{"VORN_FAULT_KILL_AT", point}});
        CHECK_EQ(killed.status, 128 + 9, point, ": the poll should have died there: ", killed.err);
        home.check_each_fired_once(point);
    }
}

// The shipped vorn has no fault switch: with the variable set, its poll fires every alarm and ends normally.
VORN_CASE(alarms_e2e, vorn_ignores_the_fault_switch) {
    Home home;
    home.write_alarms();
    auto ran = home.run({"poll", "alpha", "--pulse-interval", "2"}, "", {{"VORN_FAULT_KILL_AT", "journal"}});
    CHECK_EQ(ran.status, 0, ran.err);
    auto counts = home.spooled();
    CHECK_EQ(counts["due-0"], 1, "the poll itself fired the alarms");
    CHECK_EQ(counts["twin"], kTwins);
    home.check_each_fired_once("after a poll with the switch set");
}

// No switch: kill -9 as soon as the first alarm is visible in the spool, wherever the poll happens to be.
VORN_CASE(alarms_e2e, kill_9_while_firing_fires_every_alarm_once) {
    for (int round = 0; round < 3; ++round) {
        Home home;
        home.write_alarms();
        auto marker = home.vornery() / "alpha" / ".has-messages";
        auto poll = home.spawn({"poll", "alpha"});
        auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!platform::exists(marker) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        poll.send_kill();
        CHECK(poll.wait_for(10s).has_value());
        home.check_each_fired_once("round " + std::to_string(round));
    }
}

namespace {

const std::string kPending = "[\n  {\n    \"epoch\": 4102444800,\n    \"message\": \"pending\"\n  }\n]";

struct RefusedRow {
    const char* what;
    std::string pulse_text;
    std::vector<std::string> words;
    std::optional<std::string> message_file;
    bool names_pulse_file;
};

void check_refused(const RefusedRow& row) {
    Home home;
    std::filesystem::create_directories(home.pulse_file().parent_path());
    CHECK(platform::write_file(home.pulse_file(), row.pulse_text).has_value());
    std::vector<std::string> args{"new-alarm", "alpha", "+40m"};
    if (row.message_file) {
        auto file = home.scratch.path() / "body.txt";
        CHECK(platform::write_file(file, *row.message_file).has_value());
        args.insert(args.end(), {"--message-file", file.string()});
    }
    args.insert(args.end(), row.words.begin(), row.words.end());
    auto refused = home.run(args);
    CHECK_EQ(refused.status, 1, row.what, ": ", refused.err);
    CHECK(refused.err.starts_with("NEW-ALARM-INVALID: "), row.what, ": ", refused.err);
    if (row.names_pulse_file) {
        CHECK(refused.err.find(home.pulse_file().string()) != std::string::npos, row.what, ": ", refused.err);
    }
    CHECK_EQ(platform::read_file(home.pulse_file()).value_or("<unreadable>"), row.pulse_text, row.what);
}

}  // namespace

VORN_CASE(alarms_e2e, refused_new_alarm_leaves_the_pulse_file_byte_identical) {
    const RefusedRow rows[] = {
        {"message file not UTF-8", kPending, {}, "bad\xff" "body\n", false},
        {"pulse file malformed", "[{\"epoch\": 4102444800, \"message\": \"pending\"}", {"fine"}, std::nullopt, true},
        {"pulse file with a byte-order mark", "\xEF\xBB\xBF" + kPending, {"fine"}, std::nullopt, true},
        {"pulse file with an element that is no alarm", "[{\"epoch\": 4102444800, \"message\": \"pending\"}, 7]",
         {"fine"}, std::nullopt, true},
        {"pulse file not UTF-8", "[{\"epoch\": 4102444800, \"message\": \"p\xff\"}]", {"fine"}, std::nullopt, true},
    };
    for (const auto& row : rows) check_refused(row);
}

VORN_CASE(alarms_e2e, refused_new_alarm_with_body_words_not_utf8_leaves_the_pulse_file_byte_identical) {
    check::only_on({"linux"}, "Windows command lines are UTF-16: bytes that are not UTF-8 cannot reach a child (the "
                              "spawn turns them into U+FFFD)");
    check_refused({"body words not UTF-8", kPending, {"bad\xff" "body"}, std::nullopt, false});
}

}  // namespace alarms_e2e::tests
