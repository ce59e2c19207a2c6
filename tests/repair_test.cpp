// doctor, stop and cleanup-session against damage and races, run through the real vorn binary in a private home:
// only provably dead perches are removed, damage is seen and moved aside, and only a perch's own process is signalled.

#include "check/fixtures.hpp"
#include "check/harness.hpp"
#include "common/listener.hpp"
#include "common/types.hpp"
#include "platform/platform.hpp"

namespace repair::tests {
namespace {

using namespace std::chrono_literals;

struct Ran {
    int status;
    std::string out, err;
};

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A private KIV_HOME; vorn runs inside it, the test process's own environment is never changed.
struct Home {
    check::ScratchDir scratch;

    std::filesystem::path vornery() const { return scratch.path() / "vornery"; }

    platform::Child spawn(std::vector<std::string> args, std::string input = {}, std::string session = {}) const {
        args.insert(args.begin(), VORN_BINARY);
        platform::Child::Options options;
        options.env = {{"KIV_HOME", scratch.path().string()},
                       {"VORN_SESSION_ID", session.empty() ? std::nullopt : std::optional(session)},
                       {"KIV_TRACE", std::nullopt}};
        options.stdin_text = std::move(input);
        return check::spawn(args, options);
    }

    Ran run(std::vector<std::string> args, std::string input = {}, std::string session = {}) const {
        auto child = spawn(std::move(args), std::move(input), std::move(session));
        auto status = child.wait_for(30s);
        CHECK(status.has_value(), "vorn did not finish");
        return {*status, child.out(), child.err()};
    }

    void setup(const std::string& id, const std::string& session = {}) const {
        auto r = run({"setup", id}, "", session);
        CHECK_EQ(r.status, 0, r.err);
    }

    // A registry row as a crashed or foreign process may have left it.
    void register_row(const std::string& id, const std::string& address, std::uint32_t pid) const {
        auto db = common::listener::open_registry(vornery());
        CHECK(db.has_value(), db.error().message);
        auto stmt = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
        CHECK(stmt.has_value());
        stmt->bind(1, id).bind(2, address).bind(3, std::int64_t{pid}).bind(4, "s");
        CHECK(stmt->run().has_value());
    }

    void write_record(const std::string& id, std::uint32_t pid, const std::string& session = "sess") const {
        std::filesystem::create_directories(vornery() / id);
        common::types::InfoJson record{id, "s", "m", common::types::PidValue::number(pid), session,
                                       common::types::PerchState::Listener, {}, {}, {}};
        CHECK(common::types::write_info(vornery() / id / "info.json", record).has_value());
    }
};

// Makes a file or directory look untouched for an hour, as a long dead perch's would be.
void age(const std::filesystem::path& path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 1h);
}

}  // namespace

// The record's pid is signalled only when that process is the recorded one; a start after the record was written
// betrays a reused pid, and a listener answering on the row's port proves nothing about who holds it.
VORN_CASE(repair, stop_signals_only_the_recorded_process) {
    struct Case {
        const char* name;
        bool child_first;  // the process started before the record was written
        const char* refusal;
    };
    const Case cases[] = {
        {"pid reused after the record was written", false, "started after the record was written; not signalled"},
        {"foreign listener on the row's port", true, "does not hold the listener at 127.0.0.1:"},
    };
    for (const auto& c : cases) {
        Home home;
        auto foreign = platform::TcpListener::bind_loopback();
        CHECK(foreign.has_value());
        auto address = foreign->local_address();
        auto sleeper = check::spawn({"/bin/sleep", "30"});
        home.write_record("alpha", sleeper.pid());
        // An hour-old record cannot name a process that started a moment ago.
        if (!c.child_first) age(home.vornery() / "alpha" / "info.json");
        home.register_row("alpha", *address, sleeper.pid());

        auto stopped = home.run({"stop", "alpha"});
        CHECK(stopped.status == 0 && has(stopped.out, c.refusal), c.name, ": ", stopped.out);
        CHECK(!sleeper.wait_for(300ms).has_value(), c.name, ": the unrelated process was signalled");
    }
}

}  // namespace repair::tests
