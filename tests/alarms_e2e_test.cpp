// Alarms through the real vorn binary: a refused new-alarm leaves the pulse file exactly as it was.
#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "platform/platform.hpp"
#include "vorn/new_alarm.hpp"

namespace alarms_e2e::tests {
namespace {

using namespace std::chrono_literals;

struct Ran {
    int status;
    std::string out, err;
};

// A private KIV_HOME with the perch alpha. The test process's own environment is never changed.
struct Home {
    check::ScratchDir scratch;

    Home() { CHECK_EQ(run({"setup", "alpha"}).status, 0); }

    std::filesystem::path vornery() const { return scratch.path() / "vornery"; }
    std::filesystem::path pulse_file() const { return scratch.path() / "pulses" / "alpha.json"; }

    Ran run(std::vector<std::string> args) const {
        args.insert(args.begin(), VORN_BINARY);
        platform::Child::Options options;
        options.env = {{"KIV_HOME", scratch.path().string()}, {"KIV_TRACE", std::nullopt}};
        auto child = check::spawn(args, options);
        auto status = child.wait_for(30s);
        CHECK(status.has_value(), "vorn did not finish");
        return {*status, child.out(), child.err()};
    }
};

}  // namespace

VORN_CASE(alarms_e2e, refused_new_alarm_leaves_the_pulse_file_byte_identical) {
    const std::string pending = "[\n  {\n    \"epoch\": 4102444800,\n    \"message\": \"pending\"\n  }\n]";
    struct Row {
        const char* what;
        std::string pulse_text;
        std::vector<std::string> words;
        std::optional<std::string> message_file;
        bool names_pulse_file;
    };
    const Row rows[] = {
        {"body words not UTF-8", pending, {"bad\xff" "body"}, std::nullopt, false},
        {"message file not UTF-8", pending, {}, "bad\xff" "body\n", false},
        {"pulse file malformed", "[{\"epoch\": 4102444800, \"message\": \"pending\"}", {"fine"}, std::nullopt, true},
        {"pulse file with a byte-order mark", "\xEF\xBB\xBF" + pending, {"fine"}, std::nullopt, true},
        {"pulse file with an element that is no alarm", "[{\"epoch\": 4102444800, \"message\": \"pending\"}, 7]",
         {"fine"}, std::nullopt, true},
        {"pulse file not UTF-8", "[{\"epoch\": 4102444800, \"message\": \"p\xff\"}]", {"fine"}, std::nullopt, true},
    };
    for (const auto& row : rows) {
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
}

}  // namespace alarms_e2e::tests
