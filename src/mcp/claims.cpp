#include "mcp/claims.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/listener.hpp"
#include "common/perch_files.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "ops/perches.hpp"
#include "ops/wait.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/perch.hpp"
#include "vorn/status.hpp"

namespace vorn::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// How long one sleep on a listener lasts: a release waits at most this long for a watcher to notice it.
constexpr std::chrono::milliseconds kListenSlice{250};
// A spool is read again at least this often without a frame: deferred mail and alarms fired by someone else ring
// no bell.
constexpr std::chrono::milliseconds kReread{1000};

struct Perch {
    std::string id;
    std::optional<platform::FileLock> lock;
    std::optional<common::listener::PerchListener> listener;
    std::optional<common::types::InfoJson> written;
    std::thread watcher;
    std::atomic<bool> stop{false};
    // Held across a read of the spool and the store of its summary, so an older read never lands last.
    std::mutex reading;
    // Guarded by Impl::mutex.
    Summary summary;
    std::int64_t announced = 0;  // the highest row announced through NewMail
};

}  // namespace

std::string describe(const Summary& summary, const std::vector<std::string>& perches) {
    if (summary.waiting == 0) return "";
    std::string text = std::to_string(summary.waiting) + (summary.waiting == 1 ? " message" : " messages");
    if (!perches.empty()) {
        text += " for ";
        for (std::size_t i = 0; i < perches.size(); ++i) text += (i == 0 ? "" : ", ") + perches[i];
    }
    std::vector<std::string> named;
    for (const auto& s : summary.senders) named.push_back(s.empty() ? "an anonymous sender" : s);
    for (std::size_t i = 0; i < named.size(); ++i) {
        text += (i == 0 ? " from " : i + 1 == named.size() ? " and " : ", ") + named[i];
    }
    return text;
}

struct Claims::Impl {
    common::context::Context context;
    NewMail new_mail;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Perch>> perches;  // guarded by mutex; entries are only added until release_all
    std::uint64_t interrupts = 0;

    Perch* find(const std::string& id) const {
        for (const auto& p : perches) {
            if (p->id == id) return p.get();
        }
        return nullptr;
    }

    // Reads what waits for the perch and stores it; announces rows above the last announced one.
    // `spool`: the caller's own connection to the perch's spool, or none (one is opened for the read).
    void update(Perch& perch, bool announce = true, common::spool::Spool* spool = nullptr) {
        std::lock_guard reading(perch.reading);
        auto rows = spool != nullptr ? spool->read_waiting(false)
                                     : common::spool::read_waiting(perch.id, context.vornery(), false);
        if (!rows) return;  // keep the last summary; the next read may succeed
        Summary summary;
        summary.waiting = static_cast<std::int64_t>(rows->size());
        std::int64_t newest = 0;
        std::int64_t fresh = 0;
        std::int64_t announced;
        {
            std::lock_guard lock(mutex);
            announced = perch.announced;
        }
        for (const auto& r : *rows) {
            if (std::find(summary.senders.begin(), summary.senders.end(), r.from_id) == summary.senders.end()) {
                summary.senders.push_back(r.from_id);
            }
            newest = std::max(newest, r.id);
            if (r.id > announced) ++fresh;
        }
        {
            std::lock_guard lock(mutex);
            perch.summary = summary;
            if (newest > perch.announced) perch.announced = newest;
        }
        changed.notify_all();
        if (announce && fresh > 0 && new_mail) new_mail(perch.id, summary, fresh);
    }

    void watch(Perch& perch) {
        const auto vornery = context.vornery();
        // Held while the claim lasts: senders' connections find the log's index ready, and every read here is
        // made on it instead of a new connection.
        auto spool = common::spool::Spool::open(perch.id, vornery);
        (void)common::context::ensure_dir(context.home->pulses(), "Failed to create pulse directory");
        AlarmCache alarms(perch.id, vornery, new_alarm::pulse_file_in(context.home->pulses(), perch.id));
        auto last_read = Clock::time_point{};
        auto last_registered = Clock::now();  // bind registered it
        bool rang = true;
        // After a stop request the listener no longer sleeps; the process is on its way out.
        while (!perch.stop.load() && !platform::stop_requested()) {
            alarms.refresh();
            alarms.fire_due();
            auto now = Clock::now();
            if (rang || now - last_read >= kReread) {
                update(perch, true, spool ? &*spool : nullptr);  // first: a wait is woken by it
                last_read = now;
            }
            // The registry row is looked after on the timer only: a ring proves it was there a moment ago.
            if (now - last_registered >= kReread) {
                (void)perch.listener->ensure_registered();
                last_registered = now;
            }
            rang = perch.listener->blocking_until(Clock::now() + kListenSlice).has_value();
        }
    }

    Summary combined(const std::vector<std::string>& ids) const {
        Summary all;
        for (const auto& id : ids) {
            const Perch* p = find(id);
            if (p == nullptr) continue;
            all.waiting += p->summary.waiting;
            for (const auto& s : p->summary.senders) {
                if (std::find(all.senders.begin(), all.senders.end(), s) == all.senders.end()) all.senders.push_back(s);
            }
        }
        return all;
    }

    void release(Perch& perch) {
        perch.stop.store(true);
        if (perch.watcher.joinable()) perch.watcher.join();
        perch.listener.reset();
        if (perch.written) ops::release_record(context, perch.id, perch.written);
        perch.written.reset();
        perch.lock.reset();
    }
};

Claims::Claims(common::context::Context context, NewMail new_mail) : impl_(std::make_unique<Impl>()) {
    impl_->context = std::move(context);
    impl_->new_mail = std::move(new_mail);
}

Claims::~Claims() { release_all(); }

platform::Result<Claims::Claimed> Claims::claim(const std::string& id, const std::optional<std::string>& session_id,
                                                const std::string& mode) {
    const auto& context = impl_->context;
    if (auto valid = perch::valid_id(id, "perch"); !valid) return std::unexpected(valid.error());
    {
        std::lock_guard lock(impl_->mutex);
        if (Perch* p = impl_->find(id)) {
            std::optional<std::string> session;
            if (p->written && !p->written->session_id.empty()) session = p->written->session_id;
            return Claimed{id, false, session, true};
        }
    }
    const bool existed = perch::exists(context, id);
    if (existed) {
        auto record = common::types::read_info(common::perch_files::PerchDir(perch::dir(context, id)).record());
        // Whether that session still runs cannot be told from here; taking its perch would take its mail.
        if (record && !record->session_id.empty() && record->session_id != session_id.value_or("")) {
            return std::unexpected(platform::Error{id + " is bound to session " +
                                                   status::short_session(record->session_id) +
                                                   ", not this one; claim another perch"});
        }
    }
    // Made first (an existing record is kept): the listener's claim lives in the perch's directory.
    auto made = ops::claim_perch(context, {id, mode, common::types::PerchState::Listener, session_id.value_or("")});
    if (!made) return std::unexpected(made.error());
    auto lock = ops::claim_listener(context, id, ops::Patience::None);
    if (!lock) return std::unexpected(lock.error());
    auto listener = ops::listen(context, id, kListenSlice);
    if (!listener) return std::unexpected(listener.error());
    auto written = ops::record_listener(context, id, {session_id, std::nullopt, true});
    if (!written) return std::unexpected(written.error());

    auto perch = std::make_unique<Perch>();
    perch->id = id;
    perch->lock.emplace(std::move(*lock));
    perch->listener.emplace(std::move(*listener));
    perch->written = *written;
    Perch& p = *perch;
    // The first summary is read here, so that a wait right after the claim sees what already waits, and the
    // doorbell announces only mail that comes later.
    impl_->update(p, false);
    {
        std::lock_guard guard(impl_->mutex);
        impl_->perches.push_back(std::move(perch));
    }
    p.watcher = std::thread([this, &p] { impl_->watch(p); });
    return Claimed{id, !existed, written->session_id.empty() ? std::nullopt : std::optional(written->session_id), false};
}

bool Claims::has(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->find(id) != nullptr;
}

std::vector<std::string> Claims::ids() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& p : impl_->perches) out.push_back(p->id);
    return out;
}

Summary Claims::refresh(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        Perch* p;
        {
            std::lock_guard lock(impl_->mutex);
            p = impl_->find(id);
        }
        if (p != nullptr) impl_->update(*p);
    }
    std::lock_guard lock(impl_->mutex);
    return impl_->combined(ids);
}

Summary Claims::wait(const std::vector<std::string>& ids, Clock::time_point deadline, const std::function<bool()>& stop,
                     std::chrono::milliseconds tick, const std::function<void()>& on_tick) {
    std::unique_lock lock(impl_->mutex);
    auto next_tick = Clock::now() + tick;
    for (;;) {
        Summary now_waiting = impl_->combined(ids);
        if (now_waiting.waiting > 0 || stop()) return now_waiting;
        auto now = Clock::now();
        if (now >= deadline) return now_waiting;
        if (now >= next_tick) {
            lock.unlock();
            if (on_tick) on_tick();
            lock.lock();
            next_tick = Clock::now() + tick;
            continue;
        }
        impl_->changed.wait_until(lock, std::min(deadline, next_tick));
    }
}

void Claims::interrupt() {
    {
        std::lock_guard lock(impl_->mutex);
        ++impl_->interrupts;
    }
    impl_->changed.notify_all();
}

void Claims::release_all() {
    std::vector<std::unique_ptr<Perch>> perches;
    {
        std::lock_guard lock(impl_->mutex);
        perches.swap(impl_->perches);
    }
    for (auto& p : perches) impl_->release(*p);
    impl_->changed.notify_all();
}

}  // namespace vorn::mcp
