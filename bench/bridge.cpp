// Mail between machines: vorn-bridge of this build against Debian's nats-server, which the bench starts itself
// (JetStream on, its store in the scratch directory, 127.0.0.1, a port the system picks). Each "machine" is a home
// of its own with its own bridge. Built where the NATS C client is installed; skipped when no nats-server is.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks.hpp"
#include "common/address_file.hpp"
#include "common/outbox.hpp"
#include "common/spool.hpp"
#include "common/wake.hpp"
#include "world.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 100;
// Messages each bridge sends in a throughput run.
constexpr int kThroughputMessages = 400;


std::optional<std::filesystem::path> nats_server() {
    for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return std::nullopt;
}

unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The server, and the machines with their bridges; everything ends with it.
class Federation {
public:
    Federation() {
        auto server = nats_server();
        if (!server) throw std::runtime_error("no nats-server (apt-get install nats-server)");
        port_ = free_port();
        url_ = "nats://127.0.0.1:" + std::to_string(port_);
        // Each federation has directories of its own: one benchmark's spools must not count for the next.
        static int federations = 0;
        prefix_ = "federation-" + std::to_string(++federations) + "-";
        const auto store = scratch_dir(prefix_ + "nats-store");
        procs_.push_back(Proc::spawn({server->string(), "-js", "-sd", store.string(), "-a", "127.0.0.1", "-p",
                                      std::to_string(port_)}));
        auto deadline = Clock::now() + 10s;
        while (!common::listener::accepts("127.0.0.1:" + std::to_string(port_), 100ms)) {
            if (Clock::now() > deadline) throw std::runtime_error("nats-server did not listen");
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Federation() {
        for (auto& proc : procs_) proc.terminate();
        for (auto& proc : procs_) proc.wait();
    }
    Federation(const Federation&) = delete;
    Federation& operator=(const Federation&) = delete;

    const std::string& url() const { return url_; }

    // A machine with the given perches and its bridge running, ready once its bridge listens for rings.
    std::filesystem::path machine(const std::string& name, const std::vector<std::string>& perches) {
        auto home = scratch_dir(prefix_ + name);
        for (const auto& id : perches) vorn_ok(home, {"setup", id});
        procs_.push_back(Proc::spawn({(world().vorn.parent_path() / "vorn-bridge").string()}, env(home, name)));
        auto deadline = Clock::now() + 10s;
        while (!common::listener::published_listener(
            common::listener::address_file(common::outbox::kFederation, home))) {
            if (Clock::now() > deadline) throw std::runtime_error("the bridge of " + name + " did not start");
            std::this_thread::sleep_for(20ms);
        }
        return home;
    }

    Env env(const std::filesystem::path& home, const std::string& machine) const {
        return vorn_env(home, {{"VORN_MACHINE", machine}, {"VORN_NATS_URL", url_}});
    }

private:
    unsigned short port_ = 0;
    std::string url_;
    std::string prefix_;
    std::vector<Proc> procs_;
};

// Waits until the spool of `id` in `home` holds `count` waiting messages.
bool wait_for_count(const std::filesystem::path& home, const std::string& id, std::int64_t count,
                    std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto pending = common::spool::pending_count(id, home / "vornery");
        if (pending && *pending >= count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The floor's JetStream leg: one publish acknowledged by a stream, then one pull fetch of it from a durable
// consumer with explicit acknowledgement, on one connection, as raw as the C client makes it.
class RawJetStream {
public:
    explicit RawJetStream(const std::string& url) {
        if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK || natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
            throw std::runtime_error("raw JetStream: cannot connect");
        }
        const char* subjects[] = {"bench.floor"};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = "BENCH_FLOOR";
        sc.Subjects = subjects;
        sc.SubjectsLen = 1;
        sc.Storage = js_FileStorage;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (js_AddStream(nullptr, js_, &sc, nullptr, &jerr) != NATS_OK) throw std::runtime_error("raw JetStream: no stream");
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Config.AckPolicy = js_AckExplicit;
        if (js_PullSubscribe(&sub_, js_, "bench.floor", "floor", nullptr, &so, &jerr) != NATS_OK) {
            throw std::runtime_error("raw JetStream: no consumer");
        }
    }
    ~RawJetStream() {
        natsSubscription_Destroy(sub_);
        jsCtx_Destroy(js_);
        natsConnection_Destroy(nc_);
    }
    RawJetStream(const RawJetStream&) = delete;
    RawJetStream& operator=(const RawJetStream&) = delete;

    bool round_trip() {
        jsPubAck* ack = nullptr;
        if (js_Publish(&ack, js_, "bench.floor", kMessageBody, static_cast<int>(std::strlen(kMessageBody)), nullptr,
                       nullptr) != NATS_OK) {
            return false;
        }
        jsPubAck_Destroy(ack);
        natsMsgList list{};
        if (natsSubscription_Fetch(&list, sub_, 1, 5000, nullptr) != NATS_OK || list.Count != 1) return false;
        bool acked = natsMsg_Ack(list.Msgs[0], nullptr) == NATS_OK;
        natsMsgList_Destroy(&list);
        return acked;
    }

private:
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    natsSubscription* sub_ = nullptr;
};

// From starting `vorn send bob@server alice` on one machine to the frame read from a `vorn poll bob` that already
// waits on the other. Each round then times its floor: the local round trip's floor (exec of /bin/true + one
// persistent FULL insert + a raw wake) plus a raw JetStream publish and fetch.
void send_to_poll(benchmark::State& state) {
    Federation federation;
    auto laptop = federation.machine("laptop", {"alice"});
    auto server = federation.machine("server", {"bob"});
    FloorInsert insert(scratch_dir("bridge-floor") / "spool.db");
    RawDoorbell doorbell;
    RawJetStream jet(federation.url());
    // The streams are made as each bridge starts: one message each way first.
    auto first = Proc::spawn({world().vorn.string(), "send", "bob@server", "alice"}, federation.env(laptop, "laptop"),
                             "the first");
    if (first.wait() != 0 || !wait_for_count(server, "bob", 1, 20s)) {
        state.SkipWithError("the first message never crossed");
        return;
    }
    vorn_ok(server, {"poll", "bob"});
    std::vector<double> samples, floors;
    int round = 0;
    for (auto _ : state) {
        auto poll = start_waiting_poll(server, "bob");
        auto body = "round " + std::to_string(++round) + " ends here";
        auto start = Clock::now();
        auto send = Proc::spawn({world().vorn.string(), "send", "bob@server", "alice"}, federation.env(laptop, "laptop"), body);
        bool printed = poll.read_until(body + "\n", 10s);
        double took = seconds_since(start);
        state.SetIterationTime(took);
        samples.push_back(took);
        if (!printed) state.SkipWithError(("the frame never came: " + poll.err() + send.err()).c_str());
        if (send.wait() != 0) state.SkipWithError(("vorn send failed: " + send.err()).c_str());
        if (poll.wait() != 0) state.SkipWithError(("vorn poll failed: " + poll.err()).c_str());

        auto floor_start = Clock::now();
        bool floor_ok = run({"/bin/true"}) == 0 && insert.once() && doorbell.ring() && jet.round_trip();
        floors.push_back(seconds_since(floor_start));
        if (!floor_ok) state.SkipWithError("the floor failed");
    }
    if (samples.empty()) return;
    state.counters["p50_ms"] = percentile(samples, 0.50) * 1e3;
    state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
    state.counters["floor_p50_ms"] = percentile(floors, 0.50) * 1e3;
}

// `bridges` machines in a ring, each with kThroughputMessages in its outbox for the next one's perch: the time
// from ringing the bridges to every message stored in its spool, as messages per second.
void throughput(benchmark::State& state, int bridges) {
    Federation federation;
    std::vector<std::filesystem::path> homes;
    std::vector<std::string> names;
    for (int i = 0; i < bridges; ++i) {
        names.push_back("m" + std::to_string(i));
        homes.push_back(federation.machine(names.back(), {"inbox"}));
    }
    for (auto _ : state) {
        for (int i = 0; i < bridges; ++i) {
            auto outbox = common::outbox::Outbox::open(homes[i]);
            if (!outbox) throw std::runtime_error("cannot open an outbox: " + outbox.error().message);
            const auto& next = names[(i + 1) % bridges];
            for (int m = 0; m < kThroughputMessages; ++m) {
                if (!outbox->append({next, "inbox", "sender", kMessageBody, false})) throw std::runtime_error("append");
            }
        }
        auto start = Clock::now();
        for (const auto& home : homes) {
            (void)common::listener::wake_published(common::listener::address_file(common::outbox::kFederation, home), "");
        }
        bool all = true;
        for (const auto& home : homes) all = all && wait_for_count(home, "inbox", kThroughputMessages, 120s);
        double took = seconds_since(start);
        state.SetIterationTime(took);
        if (!all) state.SkipWithError("not every message arrived");
        state.counters["msgs_per_s"] = bridges * kThroughputMessages / took;
    }
}

}  // namespace

void register_bridge() {
    if (!nats_server()) return;
    add_manual("bridge/send_to_poll", send_to_poll, benchmark::kMillisecond)->Iterations(kRounds)->Repetitions(1);
    for (int n : {1, 2, 4}) {
        add_manual(("bridge/throughput_" + std::to_string(n)).c_str(), [n](benchmark::State& s) { throughput(s, n); },
                   benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(1);
    }
}

}  // namespace bench
