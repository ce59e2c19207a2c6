// The vorn binary of this build, started as sessions, scripts and the host's hooks start it. Every process is
// spawned and reaped the same way as the floor's /bin/true (posix.hpp), so the ratios compare like with like.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "benchmarks.hpp"
#include "common/spool.hpp"
#include "world.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr int kHookPerches = 20;
constexpr const char* kSession = "0b6f1c8e-4d2a-4c55-9e0f-3a7d2b1c9e44";


std::vector<std::string> vorn_args(std::vector<std::string> args) {
    args.insert(args.begin(), world().vorn.string());
    return args;
}

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Runs `vorn setup` for every id, a few at a time.
void setup_perches(const std::filesystem::path& home, const std::vector<std::string>& ids, Env extra = {}) {
    constexpr std::size_t kAtOnce = 4;
    for (std::size_t first = 0; first < ids.size(); first += kAtOnce) {
        std::vector<Proc> running;
        for (std::size_t i = first; i < std::min(ids.size(), first + kAtOnce); ++i) {
            running.push_back(Proc::spawn(vorn_args({"setup", ids[i]}), vorn_env(home, extra)));
        }
        for (auto& proc : running) {
            if (proc.wait() != 0) throw std::runtime_error("vorn setup failed: " + proc.err());
        }
    }
}

std::string perch_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%04d", i);
    return name;
}

// From starting `vorn send` to the frame read from the output of a `vorn poll` that already waits. A new poll
// per round, since a poll ends after handing over what it got; its start-up is outside the timed interval. Each
// round also times its floor (exec of /bin/true + one persistent FULL insert + a raw wake) right after, so that
// the two see the same moment of a busy machine.
void send_to_poll(benchmark::State& state) {
    static const auto home = [] {
        auto dir = scratch_dir("proc-relay");
        vorn_ok(dir, {"setup", "relay"});
        return dir;
    }();
    FloorInsert insert(scratch_dir("proc-relay-floor") / "spool.db");
    RawDoorbell doorbell;
    std::vector<double> samples, floors;
    int round = 0;
    for (auto _ : state) {
        auto poll = start_waiting_poll(home, "relay");
        auto body = "round " + std::to_string(++round) + " ends here";
        auto start = Clock::now();
        auto send = Proc::spawn(vorn_args({"send", "relay", "bench"}), vorn_env(home), body);
        bool printed = poll.read_until(body + "\n", 10s);
        double took = seconds_since(start);
        state.SetIterationTime(took);
        samples.push_back(took);
        if (!printed) state.SkipWithError(("the frame never came: " + poll.err() + send.err()).c_str());
        if (send.wait() != 0) state.SkipWithError(("vorn send failed: " + send.err()).c_str());
        if (poll.wait() != 0) state.SkipWithError(("vorn poll failed: " + poll.err()).c_str());

        auto floor_start = Clock::now();
        bool floor_ok = run({"/bin/true"}) == 0 && insert.once() && doorbell.ring();
        floors.push_back(seconds_since(floor_start));
        if (!floor_ok) state.SkipWithError("the floor failed");
    }
    if (samples.empty()) return;
    state.counters["p50_ms"] = percentile(samples, 0.50) * 1e3;
    state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
    state.counters["max_ms"] = percentile(samples, 1.0) * 1e3;
    state.counters["floor_p50_ms"] = percentile(floors, 0.50) * 1e3;
}

// One poll that finds 1000 messages queued, prints them all and exits.
void poll_drain_1000(benchmark::State& state) {
    static const auto home = [] {
        auto dir = scratch_dir("proc-drain");
        vorn_ok(dir, {"setup", "drain"});
        return dir;
    }();
    const std::vector<std::string> bodies(kDrainMessages, kMessageBody);
    for (auto _ : state) {
        // Each round starts from the same spool: the 1000 messages and nothing delivered before them.
        auto spool = common::spool::open_spool("drain", home / "vornery");
        if (!spool || !spool->exec("DELETE FROM messages")) state.SkipWithError("cannot empty the spool");
        spool = std::unexpected(platform::Error{"closed"});
        if (!common::spool::spool_messages("drain", "bench", bodies, home / "vornery")) state.SkipWithError("fill failed");
        auto start = Clock::now();
        auto poll = Proc::spawn(vorn_args({"poll", "drain"}), vorn_env(home));
        int status = poll.wait();
        state.SetIterationTime(seconds_since(start));
        if (status != 0) state.SkipWithError(("vorn poll failed: " + poll.err()).c_str());
        if (count(poll.out(), "message from bench ---\n") != static_cast<std::size_t>(kDrainMessages)) {
            state.SkipWithError("vorn poll printed the wrong number of messages");
        }
    }
}

void run_list(benchmark::State& state, const std::filesystem::path& home, const std::string& expect) {
    for (auto _ : state) {
        auto list = Proc::spawn(vorn_args({"list"}), vorn_env(home));
        if (list.wait() != 0) state.SkipWithError(("vorn list failed: " + list.err()).c_str());
        if (list.out().find(expect) == std::string::npos) state.SkipWithError("vorn list missed a perch");
    }
}

// 500 perches set up as `vorn setup` does; every tenth has a message waiting.
void list_500(benchmark::State& state) {
    static const auto home = [] {
        auto dir = scratch_dir("proc-list-500");
        std::vector<std::string> ids;
        for (int i = 0; i < kListPerches; ++i) ids.push_back(perch_name(i));
        setup_perches(dir, ids);
        for (int i = 0; i < kListPerches; i += 10) {
            if (!common::spool::spool_message(perch_name(i), "bench", kMessageBody, dir / "vornery")) {
                throw std::runtime_error("cannot queue a message for the list home");
            }
        }
        return dir;
    }();
    run_list(state, home, perch_name(kListPerches - 1));
}

void list_empty(benchmark::State& state) {
    static const auto home = [] {
        auto dir = scratch_dir("proc-list-empty");
        std::filesystem::create_directories(dir / "vornery");
        return dir;
    }();
    run_list(state, home, "");  // an empty home lists nothing on stdout (the hint goes to stderr)
}

void version(benchmark::State& state) {
    for (auto _ : state) {
        auto proc = Proc::spawn(vorn_args({"--version"}));
        if (proc.wait() != 0 || proc.out().empty()) state.SkipWithError("vorn --version failed");
    }
}

// The host runs this before every prompt; with no mail it must cost next to nothing.
void hook_prompt_no_mail(benchmark::State& state) {
    static const auto home = [] {
        auto dir = scratch_dir("proc-hooks");
        std::vector<std::string> ids;
        for (int i = 0; i < kHookPerches; ++i) ids.push_back(perch_name(i));
        setup_perches(dir, ids, {{"VORN_SESSION_ID", kSession}});
        return dir;
    }();
    const std::string payload = std::string(R"({"session_id":")") + kSession +
                                R"(","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":"UserPromptSubmit",)" +
                                R"("prompt":"go on"})";
    for (auto _ : state) {
        auto proc = Proc::spawn(vorn_args({"hook-prompt"}), vorn_env(home), payload);
        if (proc.wait() != 0 || !proc.out().empty()) state.SkipWithError("vorn hook-prompt did not end quietly");
    }
}

}  // namespace

void register_processes() {
    add_manual("proc/send_to_poll", send_to_poll, benchmark::kMillisecond)->Iterations(kRounds)->Repetitions(1);
    add_manual("proc/poll_drain_1000", poll_drain_1000, benchmark::kMillisecond);
    add("proc/list_500", list_500, benchmark::kMillisecond);
    add("proc/list_empty", list_empty, benchmark::kMillisecond);
    add("proc/version", version, benchmark::kMillisecond);
    add("proc/hook_prompt_no_mail", hook_prompt_no_mail, benchmark::kMillisecond);
}

}  // namespace bench
