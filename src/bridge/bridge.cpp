#include "bridge/bridge.hpp"

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bridge/receive.hpp"
#include "common/address_file.hpp"
#include "common/clock.hpp"
#include "common/directory.hpp"
#include "common/frame.hpp"
#include "common/inbound.hpp"
#include "common/outbox.hpp"
#include "common/text.hpp"
#include "common/wake.hpp"
#include "common/registry.hpp"
#include "vorn/perch.hpp"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Stream limits for one receiving machine: new messages are refused (and stay in their senders' outboxes) once
// the stream holds this much; a message older than the maximum age is dropped; a message id published again within
// the window is stored once.
constexpr std::int64_t kStreamMaxBytes = std::int64_t{256} << 20;
constexpr std::chrono::nanoseconds kDuplicateWindow = 1h;
constexpr const char* kConsumer = "vorn";
constexpr int kFetchBatch = 64;
constexpr std::chrono::nanoseconds kFetchExpires = 5s;
// A message handed to a bridge that died before acknowledging it comes again after this long.
constexpr std::chrono::seconds kAckWait = 10s;
// A message a spool could not take this many times is set aside for the doctor.
constexpr std::uint64_t kDeliveriesBeforeAside = 20;
constexpr std::int64_t kPublishWaitMs = 5000;
// A lookup that a restricted credential may not make goes unanswered: this long.
constexpr std::int64_t kLookupWaitMs = 2000;
constexpr std::size_t kOutboxRound = 256;
constexpr std::chrono::seconds kKeepSent = std::chrono::days{1};
// The directory: a key-value bucket of the server (one key per machine, its last value only), read through direct
// gets, which need no consumer. Looked at this often for changes here and there.
constexpr const char* kDirectoryStream = "KV_VORN_DIRECTORY";
constexpr const char* kDirectoryPrefix = "$KV.VORN_DIRECTORY.";
constexpr std::chrono::seconds kDirectoryEvery = 5s;
constexpr std::int64_t kDirectGetWaitMs = 2000;
// How long a stopping bridge waits for the library to finish with its connection.
constexpr std::chrono::seconds kCloseWait = 5s;
constexpr int kMaxMachines = 10000;

void log(const std::string& line) { std::fprintf(stderr, "vorn-bridge: %s\n", line.c_str()); }

std::string text_of(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    if (const char* last = nats_GetLastError(nullptr); last != nullptr && *last != '\0' && text != last) {
        text += " (" + std::string(last) + ")";
    }
    return text;
}

struct ConnectionDeleter {
    void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
struct JsDeleter {
    void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct SubDeleter {
    void operator()(natsSubscription* sub) const { natsSubscription_Destroy(sub); }
};
struct MsgDeleter {
    void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
struct OptionsDeleter {
    void operator()(natsOptions* opts) const { natsOptions_Destroy(opts); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgDeleter>;

std::string stream_name(const std::string& machine) { return "VORN_" + machine; }
std::string inbox_prefix(const std::string& machine) { return "_INBOX." + machine; }

void on_disconnected(natsConnection*, void* closing) {
    if (!*static_cast<std::atomic<bool>*>(closing)) log("lost the server; reconnecting");
}
// A fetch request made before went with the old connection: the receiver asks again at once.
void on_reconnected(natsConnection*, void* epoch) {
    log("connected to the server again");
    ++*static_cast<std::atomic<unsigned>*>(epoch);
}
void on_connected(natsConnection*, void*) { log("connected to the server"); }
// The library runs a connection's callbacks on its own thread, and they point into the bridge: the bridge waits for
// the last of them (closed) before its state goes away.
struct Closed {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};
void on_closed(natsConnection*, void* closure) {
    auto* closed = static_cast<Closed*>(closure);
    std::lock_guard lock(closed->mutex);
    closed->done = true;
    closed->cv.notify_all();
}
void on_error(natsConnection*, natsSubscription*, natsStatus status, void*) { log("server: " + text_of(status)); }

class Bridge {
public:
    Bridge(const Config& config, const common::context::Context& context) : config_(config), context_(context) {}
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    ~Bridge() {
        stop_ = true;  // closing is not losing the server
        js_.reset();
        if (!nc_) return;
        natsConnection_Close(nc_.get());
        {
            std::unique_lock lock(closed_.mutex);
            closed_.cv.wait_for(lock, kCloseWait, [this] { return closed_.done; });
        }
        nc_.reset();
    }

    int run() {
        // The outbox first: it makes the directory the address is published in.
        auto outbox = common::outbox::Outbox::open(context_.home->root);
        if (!outbox) {
            log("cannot open the outbox: " + outbox.error().message);
            return 1;
        }
        if (!listen_for_rings() || !connect()) return 1;
        common::listener::publish_address(common::outbox::kFederation, address_, context_.home->root);
        std::thread receiver([this] { receive_loop(); });
        publish_loop(*outbox);
        stop_ = true;
        receiver.join();
        common::listener::withdraw_address(common::outbox::kFederation, address_, context_.home->root);
        return failed_ ? 1 : 0;
    }

    // The streams, consumers and directory of `machines`, made (or found) under this bridge's credential: what an
    // administrator runs once per machine in a shared deployment, where machines may not make their own.
    int create(const std::vector<std::string>& machines, int replicas) {
        replicas_ = replicas;
        if (!connect()) return 1;
        for (int i = 0; i < 100 && !connected(); ++i) {
            if (platform::stop_wait(100ms)) return 1;
        }
        if (!connected()) {
            log("cannot reach " + config_.url);
            return 1;
        }
        for (const auto& machine : machines) {
            if (ensure_stream(machine) != Settled::Made) {
                log("could not make what " + machine + " receives on");
                return 1;
            }
            log("ready for " + machine + ": stream " + stream_name(machine) + ", consumer " + kConsumer);
        }
        stop_ = true;
        return 0;
    }

private:
    bool listen_for_rings() {
        auto listener = platform::TcpListener::bind_loopback();
        if (!listener) {
            log("cannot listen on the loopback interface: " + listener.error().message);
            return false;
        }
        auto address = listener->local_address();
        if (!address) {
            log("cannot read the listening address: " + address.error().message);
            return false;
        }
        ring_.emplace(std::move(*listener));
        address_ = *address;
        return true;
    }

    bool connect() {
        natsOptions* raw = nullptr;
        if (auto s = natsOptions_Create(&raw); s != NATS_OK) {
            log("cannot make connection options: " + text_of(s));
            return false;
        }
        std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);
        const std::string name = "vorn-bridge " + config_.machine;
        const std::string prefix = inbox_prefix(config_.machine);
        natsStatus s = natsOptions_SetURL(opts.get(), config_.url.c_str());
        if (s == NATS_OK) s = natsOptions_SetName(opts.get(), name.c_str());
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts.get(), 250);
        if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts.get(), true, on_connected, nullptr);
        // Replies (publish acknowledgements, API answers) come to this machine's own inbox subjects only.
        if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(opts.get(), prefix.c_str());
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, &stop_);
        if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.get(), on_reconnected, &epoch_);
        if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), on_closed, &closed_);
        if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts.get(), on_error, nullptr);
        if (s == NATS_OK && config_.tls) s = natsOptions_SetSecure(opts.get(), true);
        if (s == NATS_OK && config_.ca) s = natsOptions_LoadCATrustedCertificates(opts.get(), config_.ca->c_str());
        if (s == NATS_OK && config_.cert) {
            s = natsOptions_LoadCertificatesChain(opts.get(), config_.cert->c_str(), config_.key->c_str());
        }
        if (s == NATS_OK && config_.creds) {
            s = natsOptions_SetUserCredentialsFromFiles(opts.get(), config_.creds->c_str(), nullptr);
        }
        if (s != NATS_OK) {
            log("cannot set up the connection: " + text_of(s));
            return false;
        }
        natsConnection* nc = nullptr;
        s = natsConnection_Connect(&nc, opts.get());
        if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
            log("cannot connect to " + config_.url + ": " + text_of(s));
            return false;
        }
        if (s == NATS_NOT_YET_CONNECTED) log("no server at " + config_.url + " yet; trying on");
        nc_.reset(nc);
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = kPublishWaitMs;
        jsCtx* js = nullptr;
        if (s = natsConnection_JetStream(&js, nc_.get(), &jo); s != NATS_OK) {
            log("cannot use JetStream: " + text_of(s));
            return false;
        }
        js_.reset(js);
        return true;
    }

    bool connected() const { return natsConnection_Status(nc_.get()) == NATS_CONN_STATUS_CONNECTED; }

    enum class Settled {
        Made,        // the stream and consumer are there (found or made)
        NotAllowed,  // this credential may not look: an administrator made them
        Retry,       // not now (no connection, or the server did not answer)
    };

    // The stream and consumer `machine` receives on, made when missing and when the credential allows; in a
    // shared deployment an administrator has made them and the lookup itself is not allowed.
    Settled ensure_stream(const std::string& machine) {
        if (!connected()) return Settled::Retry;
        const auto stream = stream_name(machine);
        jsOptions lookup;
        jsOptions_Init(&lookup);
        lookup.Wait = kLookupWaitMs;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        jsStreamInfo* si = nullptr;
        natsStatus s = js_GetStreamInfo(&si, js_.get(), stream.c_str(), &lookup, &jerr);
        if (s == NATS_OK) {
            jsStreamInfo_Destroy(si);
        } else if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
            const std::string subjects = "vorn." + machine + ".*.*";
            const char* subject_list[] = {subjects.c_str()};
            jsStreamConfig sc;
            jsStreamConfig_Init(&sc);
            sc.Name = stream.c_str();
            sc.Subjects = subject_list;
            sc.SubjectsLen = 1;
            sc.Storage = js_FileStorage;
            sc.Discard = js_DiscardNew;
            sc.MaxBytes = kStreamMaxBytes;
            sc.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(common::inbound::kStreamMaxAge).count();
            sc.Duplicates = kDuplicateWindow.count();
            sc.Replicas = replicas_;
            s = js_AddStream(&si, js_.get(), &sc, nullptr, &jerr);
            if (s != NATS_OK) {
                log("cannot make the stream " + stream + ": " + text_of(s));
                return Settled::Retry;
            }
            jsStreamInfo_Destroy(si);
            log("made the stream " + stream);
        } else if (s == NATS_TIMEOUT && connected()) {
            return Settled::NotAllowed;
        } else {
            return Settled::Retry;
        }
        ensure_directory();
        jsConsumerInfo* ci = nullptr;
        s = js_GetConsumerInfo(&ci, js_.get(), stream.c_str(), kConsumer, &lookup, &jerr);
        if (s == NATS_OK) {
            jsConsumerInfo_Destroy(ci);
            return Settled::Made;
        }
        if (s != NATS_NOT_FOUND && jerr != JSConsumerNotFoundErr) return Settled::Retry;
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Durable = kConsumer;
        cc.AckPolicy = js_AckExplicit;
        cc.DeliverPolicy = js_DeliverAll;
        cc.AckWait = std::chrono::duration_cast<std::chrono::nanoseconds>(kAckWait).count();
        cc.MaxDeliver = -1;
        cc.Replicas = replicas_;
        s = js_AddConsumer(&ci, js_.get(), stream.c_str(), &cc, nullptr, &jerr);
        if (s != NATS_OK) {
            log("cannot make the consumer " + std::string(kConsumer) + " of " + stream + ": " + text_of(s));
            return Settled::Retry;
        }
        jsConsumerInfo_Destroy(ci);
        return Settled::Made;
    }

    // The directory bucket, made when missing (by whoever may): one value per machine, read by direct gets.
    void ensure_directory() {
        jsErrCode jerr = static_cast<jsErrCode>(0);
        jsStreamInfo* si = nullptr;
        jsOptions lookup;
        jsOptions_Init(&lookup);
        lookup.Wait = kLookupWaitMs;
        natsStatus s = js_GetStreamInfo(&si, js_.get(), kDirectoryStream, &lookup, &jerr);
        if (s == NATS_OK) {
            jsStreamInfo_Destroy(si);
            return;
        }
        if (s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) return;
        const std::string subjects = std::string(kDirectoryPrefix) + ">";
        const char* subject_list[] = {subjects.c_str()};
        jsStreamConfig sc;
        jsStreamConfig_Init(&sc);
        sc.Name = kDirectoryStream;
        sc.Subjects = subject_list;
        sc.SubjectsLen = 1;
        sc.Storage = js_FileStorage;
        sc.MaxMsgsPerSubject = 1;
        // No roll-ups: a machine may write its own key only, and a roll-up would clear every other key too.
        sc.AllowRollup = false;
        sc.DenyDelete = true;
        sc.DenyPurge = true;
        sc.AllowDirect = true;
        sc.Replicas = replicas_;
        sc.Discard = js_DiscardNew;
        sc.DiscardNewPerSubject = false;
        s = js_AddStream(&si, js_.get(), &sc, nullptr, &jerr);
        if (s != NATS_OK) {
            log("cannot make the directory " + std::string(kDirectoryStream) + ": " + text_of(s));
            return;
        }
        jsStreamInfo_Destroy(si);
    }

    // This machine's entry: its perches as they are now. Online means a registered listener whose process holds
    // its port, asked of the system rather than by connecting: a connection would wake every waiting perch.
    common::directory::Machine local_entry() {
        common::directory::Machine entry{config_.machine, common::clock::now().value_or(0), {}};
        auto rows = common::listener::registrations_read_only(context_.vornery());
        for (const auto& p : vorn::perch::all(context_)) {
            const std::string state =
                p.record ? std::string(common::types::to_string(p.record->state)) : std::string("unknown");
            bool online = false;
            for (const auto& row : rows ? *rows : std::vector<common::listener::Registration>{}) {
                if (row.id != p.id) continue;
                auto port = common::listener::loopback_port(row.address);
                online = port && row.pid > 0 && row.pid <= std::int64_t{UINT32_MAX} &&
                         platform::process_listens_on(static_cast<std::uint32_t>(row.pid), *port).value_or(true);
            }
            entry.perches.push_back({p.id, state, online});
        }
        return entry;
    }

    // Announces this machine when its perches changed or the last announcement grows old, then mirrors every
    // other machine's entry into the home.
    void refresh_directory() {
        auto entry = local_entry();
        auto perches_now = entry;
        perches_now.updated = 0;
        const auto fingerprint = common::directory::encode(perches_now);
        const auto now = std::chrono::steady_clock::now();
        if (fingerprint != announced_ || now - announced_at_ >= common::directory::kAnnounceEvery) {
            const auto subject = std::string(kDirectoryPrefix) + config_.machine;
            const auto value = common::directory::encode(entry);
            jsPubAck* ack = nullptr;
            jsErrCode jerr = static_cast<jsErrCode>(0);
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MaxWait = kPublishWaitMs;
            natsStatus s = js_Publish(&ack, js_.get(), subject.c_str(), value.data(), static_cast<int>(value.size()),
                                      &po, &jerr);
            if (s == NATS_OK) {
                jsPubAck_Destroy(ack);
                announced_ = fingerprint;
                announced_at_ = now;
                failing_.erase(kDirectoryStream);
            } else {
                report_failure(kDirectoryStream, "cannot announce this machine's perches yet: " + text_of(s));
            }
        }
        std::vector<common::directory::Machine> others;
        if (!read_directory(others)) return;
        if (others != mirrored_) {
            if (auto stored = common::directory::store(context_.home->root, others); !stored) {
                log("cannot keep the directory: " + stored.error().message);
                return;
            }
            mirrored_ = std::move(others);
        }
    }

    // Every other machine's entry, walking the bucket one direct get at a time. False when the walk failed.
    bool read_directory(std::vector<common::directory::Machine>& machines) {
        const std::string api = std::string("$JS.API.DIRECT.GET.") + kDirectoryStream;
        std::uint64_t seq = 1;
        for (int i = 0; i < kMaxMachines; ++i) {
            const std::string request =
                "{\"seq\":" + std::to_string(seq) + ",\"next_by_subj\":\"" + kDirectoryPrefix + ">\"}";
            natsMsg* raw = nullptr;
            natsStatus s = natsConnection_RequestString(&raw, nc_.get(), api.c_str(), request.c_str(), kDirectGetWaitMs);
            if (s != NATS_OK) return false;
            MsgPtr msg(raw);
            const auto status = header(msg.get(), "Status");
            if (status == "404") return true;  // past the last entry
            const auto subject = header(msg.get(), "Nats-Subject");
            const auto sequence = header(msg.get(), "Nats-Sequence");
            if (!status.empty() || sequence.empty()) return false;
            seq = std::strtoull(sequence.c_str(), nullptr, 10) + 1;
            if (!subject.starts_with(kDirectoryPrefix)) continue;
            const auto machine = subject.substr(std::string_view(kDirectoryPrefix).size());
            if (machine == config_.machine) continue;
            const char* data = natsMsg_GetData(msg.get());
            const std::string_view text(data ? data : "", data ? static_cast<std::size_t>(natsMsg_GetDataLength(msg.get())) : 0);
            // A value must be about the machine whose key holds it; the server lets each machine write its own key only.
            if (auto entry = common::directory::decode(text, machine)) machines.push_back(std::move(*entry));
        }
        return true;
    }

    // ---- receiving ----

    void receive_loop() {
        for (;;) {
            if (stop_ || platform::stop_requested()) return;
            const auto settled = ensure_stream(config_.machine);
            if (settled == Settled::NotAllowed) {
                log("may not look at the stream " + stream_name(config_.machine) +
                    "; taking it that an administrator made it");
            }
            if (settled != Settled::Retry) break;
            if (platform::stop_wait(1000ms)) return;
        }
        settled_ = true;
        const std::string inbox = inbox_prefix(config_.machine) + ".fetch";
        natsSubscription* raw = nullptr;
        if (auto s = natsConnection_SubscribeSync(&raw, nc_.get(), inbox.c_str()); s != NATS_OK) {
            log("cannot subscribe to " + inbox + ": " + text_of(s));
            failed_ = true;
            stop_ = true;
            return;
        }
        std::unique_ptr<natsSubscription, SubDeleter> sub(raw);
        const std::string next = "$JS.API.CONSUMER.MSG.NEXT." + stream_name(config_.machine) + "." + kConsumer;
        const std::string request = "{\"batch\":" + std::to_string(kFetchBatch) +
                                    ",\"expires\":" + std::to_string(kFetchExpires.count()) + "}";
        // Only this machine's consumer delivers here; anything else on the inbox ends the round unread.
        const std::string acks = "$JS.ACK." + stream_name(config_.machine) + "." + kConsumer + ".";
        while (!stop_ && !platform::stop_requested()) {
            if (!connected()) {
                platform::stop_wait(250ms);
                continue;
            }
            if (auto s = natsConnection_PublishRequestString(nc_.get(), next.c_str(), inbox.c_str(), request.c_str());
                s != NATS_OK) {
                platform::stop_wait(250ms);
                continue;
            }
            // Until the batch is complete, the server says the request ended (a status message), or it expired.
            const auto deadline = std::chrono::steady_clock::now() + kFetchExpires + 1s;
            const unsigned epoch = epoch_;
            int got = 0;
            // Once a message could not be stored, the rest of the batch for its perch goes back too, so that it
            // comes again before them and each sender's order holds; other perches' mail goes on.
            std::set<std::string> held_back;
            while (got < kFetchBatch && !stop_ && !platform::stop_requested() && epoch == epoch_ &&
                   std::chrono::steady_clock::now() < deadline) {
                natsMsg* m = nullptr;
                natsStatus s = natsSubscription_NextMsg(&m, sub.get(), 250);
                if (s == NATS_TIMEOUT) continue;
                if (s != NATS_OK) break;
                MsgPtr msg(m);
                const char* reply = natsMsg_GetReply(msg.get());
                if (reply == nullptr || !std::string_view(reply).starts_with(acks)) break;
                ++got;
                const auto target = target_of(natsMsg_GetSubject(msg.get()));
                if (held_back.contains(target) || !handle(msg.get(), reply)) {
                    held_back.insert(target);
                    (void)natsConnection_PublishString(nc_.get(), reply, "-NAK");
                }
            }
            if (!held_back.empty()) platform::stop_wait(250ms);
        }
    }

    static std::string header(natsMsg* msg, const char* key) {
        const char* value = nullptr;
        if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return {};
        return value;
    }

    // Stores one message, then acknowledges it and wakes its perch. False when it could not be stored now.
    bool handle(natsMsg* msg, const char* reply) {
        Incoming in;
        in.subject = natsMsg_GetSubject(msg);
        in.message_id = header(msg, "Nats-Msg-Id");
        in.from = header(msg, "Vorn-From");
        in.deferred = header(msg, "Vorn-Deferred") == "1";
        if (const char* data = natsMsg_GetData(msg); data != nullptr) {
            in.body.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        }
        // How often the server has handed this message out: on the last try a spool that still refuses it does not
        // keep it going round.
        jsMsgMetaData* meta = nullptr;
        std::uint64_t delivered = 1;
        if (natsMsg_GetMetaData(&meta, msg) == NATS_OK) {
            delivered = meta->NumDelivered;
            jsMsgMetaData_Destroy(meta);
        }
        auto received = bridge::receive(context_, config_.machine, in, delivered >= kDeliveriesBeforeAside);
        // What another machine sent is shown escaped: it may hold control characters.
        const auto id = common::text::printable(in.message_id, 200);
        if (received.outcome == Outcome::Retry) {
            log(received.why);
            return false;
        }
        if (received.outcome == Outcome::SetAside) log("set aside " + id + ": " + received.why);
        if (auto s = natsConnection_PublishString(nc_.get(), reply, "+ACK"); s != NATS_OK) {
            log("cannot acknowledge " + id + ": " + text_of(s));
        }
        if (received.outcome == Outcome::Stored && !in.deferred) {
            (void)common::listener::wake(received.target, "", context_.vornery());
        }
        return true;
    }

    // ---- publishing ----

    void publish_loop(common::outbox::Outbox& outbox) {
        bool behind = false;  // rows remain that could not be sent
        auto directory_due = std::chrono::steady_clock::now();
        auto forget_due = std::chrono::steady_clock::now();
        while (!platform::stop_requested() && !stop_) {
            if (connected()) behind = !send_all(outbox);
            // Sent rows are kept a day (for a look at what left), then forgotten.
            if (std::chrono::steady_clock::now() >= forget_due) {
                if (auto now = common::clock::now()) (void)outbox.forget_sent(*now - kKeepSent.count());
                forget_due = std::chrono::steady_clock::now() + 1h;
            }
            // Once the receiver has found (or made) the streams, the directory among them.
            if (settled_ && connected() && std::chrono::steady_clock::now() >= directory_due) {
                refresh_directory();
                directory_due = std::chrono::steady_clock::now() + kDirectoryEvery;
            }
            // A ring from `vorn send`, or a second at most (less while rows wait to be retried).
            if (ring_->wait_readable(behind ? 500 : 1000)) {
                if (auto stream = ring_->accept()) (void)common::listener::read_frame(*stream);
            }
        }
    }

    // Sends every unsent row, oldest first. Once a machine's row fails, that machine's later rows wait too, so
    // each machine receives a sender's mail in order. True when nothing was left behind.
    bool send_all(common::outbox::Outbox& outbox) {
        std::set<std::string> held_back;
        for (;;) {
            auto rows = outbox.unsent(kOutboxRound);
            if (!rows) {
                log("cannot read the outbox: " + rows.error().message);
                return false;
            }
            // The round's acknowledged rows are marked together, one write to the disk for all of them. A row
            // that is published again because the bridge stopped before the mark is kept once by the server
            // and by the receiving spool.
            std::vector<std::int64_t> sent;
            for (const auto& row : *rows) {
                if (held_back.contains(row.message.machine)) continue;
                if (!publish(outbox, row)) {
                    held_back.insert(row.message.machine);
                    continue;
                }
                sent.push_back(row.row);
            }
            if (auto marked = outbox.mark_sent(sent); !marked) {
                log("sent " + std::to_string(sent.size()) + " row(s) but cannot mark them: " + marked.error().message);
                return false;
            }
            if (rows->size() < kOutboxRound || sent.empty()) return held_back.empty();
        }
    }

    bool publish(common::outbox::Outbox& outbox, const common::outbox::Queued& row) {
        const auto subject = subject_for(row.message.machine, row.message.target, config_.machine);
        natsMsg* raw = nullptr;
        natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, row.message.body.data(),
                                      static_cast<int>(row.message.body.size()));
        if (s != NATS_OK) {
            log("cannot make a message: " + text_of(s));
            return false;
        }
        MsgPtr msg(raw);
        if (!row.message.from.empty()) s = natsMsgHeader_Set(msg.get(), "Vorn-From", row.message.from.c_str());
        if (s == NATS_OK && row.message.deferred) s = natsMsgHeader_Set(msg.get(), "Vorn-Deferred", "1");
        const auto id = common::outbox::message_id(config_.machine, outbox.identity(), row);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MsgId = id.c_str();
        po.MaxWait = kPublishWaitMs;
        jsPubAck* ack = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        if (s == NATS_OK) s = js_PublishMsg(&ack, js_.get(), msg.get(), &po, &jerr);
        if (s == NATS_MAX_PAYLOAD) {
            // The server will never take it; holding it would hold back every later row for that machine.
            log("row " + std::to_string(row.row) + " for " + row.message.machine +
                " is larger than the server takes; set aside in the outbox");
            if (auto aside = outbox.set_aside(row.row); !aside) log("cannot set it aside: " + aside.error().message);
            return true;
        }
        if (s != NATS_OK) {
            report_failure(row.message.machine, "cannot send to " + row.message.machine + ": " + text_of(s) +
                                                    "; the outbox keeps it and tries again");
            return false;
        }
        jsPubAck_Destroy(ack);
        failing_.erase(row.message.machine);
        return true;
    }

    // One line per machine (or the directory) while what goes there keeps failing.
    void report_failure(const std::string& where, const std::string& line) {
        if (failing_.insert(where).second) log(line);
    }

    const Config& config_;
    const common::context::Context& context_;
    std::unique_ptr<natsConnection, ConnectionDeleter> nc_;
    std::unique_ptr<jsCtx, JsDeleter> js_;
    std::optional<platform::TcpListener> ring_;
    std::string address_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> epoch_{0};  // reconnections so far
    Closed closed_;
    std::atomic<bool> settled_{false};  // the receiver's streams are there
    std::atomic<bool> failed_{false};   // the bridge stopped for a fault, not for a signal
    int replicas_ = 1;                    // copies of each stream the servers keep (a cluster: 3)
    std::set<std::string> failing_;
    std::string announced_;  // this machine's perches as last announced
    std::chrono::steady_clock::time_point announced_at_{};
    std::vector<common::directory::Machine> mirrored_;
};

}  // namespace

int run(const Config& config, const common::context::Context& context) {
    int status = 0;
    {
        Bridge bridge(config, context);
        status = bridge.run();
    }
    nats_CloseAndWait(1000);
    return status;
}

int create(const Config& config, const common::context::Context& context, const std::vector<std::string>& machines,
           int replicas) {
    int status = 0;
    {
        Bridge bridge(config, context);
        status = bridge.create(machines, replicas);
    }
    nats_CloseAndWait(1000);
    return status;
}

}  // namespace bridge
