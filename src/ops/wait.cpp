#include "ops/wait.hpp"

#include <algorithm>

#include "common/address_file.hpp"
#include "common/claim.hpp"
#include "common/perch_files.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/perch.hpp"
#include "vorn/poll.hpp"

namespace vorn::ops {
namespace {

using Clock = std::chrono::steady_clock;

// A handoff child waits this long for its parent to let go of the listener claim.
constexpr std::chrono::seconds kHandoffPatience{10};

// Registers again when the registry row went missing or was taken over, so a live listener is reachable within
// one base wait. A failure is said once per outage, not once per wait.
void keep_reachable(common::listener::PerchListener& listener, bool& reported, const Notify& notify) {
    auto ensured = listener.ensure_registered();
    if (ensured) {
        reported = false;
        return;
    }
    if (!reported) {
        notify(listener.id() + " cannot be woken: cannot register its address (" +
               ensured.error().message + "); messages are still picked up at every base wait. Run "
               "`vorn doctor --fix` to mend the registry");
    }
    reported = true;
}

}  // namespace

platform::Result<platform::FileLock> claim_listener(const Context& context, const std::string& id, Patience patience) {
    bool child = patience == Patience::Handoff && context.handoff_child;
    auto claim = common::listener::claim_listener(id, context.vornery(),
                                                  child ? kHandoffPatience : std::chrono::milliseconds(0));
    if (!claim) {
        return std::unexpected(
            platform::Error{"cannot claim the listener of " + id + ": " + claim.error().message});
    }
    if (!*claim) {
        return std::unexpected(platform::Error{
            child ? id + " still has a listener after " + std::to_string(kHandoffPatience.count()) +
                        " s; the handoff is abandoned"
            : platform::exists(common::perch_files::PerchDir(perch::dir(context, id)).host_waits())
                ? id + " is waited on by its Claude Code session, which delivers its mail"
                : id + " already has a listener (see `vorn list --online`); stop it first"});
    }
    return std::move(**claim);
}

platform::Result<platform::FileLock> claim_for_reply(const Context& context, const std::string& from,
                                                     const std::string& target) {
    const std::string refused = "ring cannot wait on " + from + " for a reply from " + target + ": ";
    auto claim = claim_listener(context, from, Patience::Handoff);
    if (!claim) return std::unexpected(platform::Error{refused + claim.error().message});
    // The claim is the rule every listener here keeps; a live process published in the address file is one that
    // listens without it, and would take the reply all the same.
    if (auto other = common::listener::published_listener(common::listener::address_file(from, context.vornery()))) {
        return std::unexpected(platform::Error{refused + from + " already has a listener (pid " +
                                               std::to_string(other->pid) + "); stop it first"});
    }
    return claim;
}

std::chrono::milliseconds base_wait(std::uint64_t timeout_ms) {
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, 24ULL * 3600 * 1000));
}

platform::Result<common::listener::PerchListener> listen(const Context& context, const std::string& id,
                                                         std::chrono::milliseconds base) {
    auto listener = common::listener::PerchListener::bind_in(id, context.vornery(), base);
    if (!listener) {
        bool registry = listener.error().message.starts_with("Failed to register address");
        return std::unexpected(platform::Error{
            listener.error().message + (registry ? "; run `vorn doctor --fix` to mend the registry" : "")});
    }
    return listener;
}

namespace {

// The waiting loop's own connection to its perch's spool, for its delivery steps: while it stays open the log's
// shared index stays valid, so senders' connections skip rebuilding it, and a step after a ring opens nothing.
// Opened again when the path names another file than the one held (the doctor moved a damaged spool aside).
class HeldSpool {
public:
    HeldSpool(std::string id, std::filesystem::path vornery)
        : id_(std::move(id)), vornery_(std::move(vornery)), path_(common::perch_files::PerchDir(vornery_, id_).spool()) {}

    // The held connection, or none when the spool cannot be opened now (the step then opens its own, and reports
    // why it cannot).
    common::spool::Spool* get() {
        auto identity = platform::file_identity(path_);
        if (!spool_ || !identity || identity != identity_) {
            spool_.reset();
            auto opened = common::spool::Spool::open(id_, vornery_);
            if (!opened) return nullptr;
            spool_.emplace(std::move(*opened));
            // The file seen before the open: one replaced during the open shows as a change next time.
            identity_ = identity;
        }
        return &*spool_;
    }

private:
    std::string id_;
    std::filesystem::path vornery_;
    std::filesystem::path path_;
    std::optional<common::spool::Spool> spool_;
    std::optional<platform::FileIdentity> identity_;
};

// The waiting loop of wait_for_mail and wait_for_reply; `deliver` is their delivery step, which returns how many
// messages it delivered; it is given the loop's kept spool connection.
platform::Result<Waited> wait_until_delivered(
    const Context& context, common::listener::PerchListener& listener, const std::string& id,
    std::chrono::milliseconds base, std::optional<Clock::time_point> pulse_deadline,
    const std::function<platform::Result<std::size_t>(HeldSpool&)>& deliver, const Notify& notify) {
    auto vornery = context.vornery();
    HeldSpool spool(id, vornery);
    (void)spool.get();
    // Held idle for the loop's life, never used: the registry's log index stays valid for every open of it.
    auto registry_held = common::listener::open_registry(vornery);
    // A pulses directory that cannot be made shows as the alarm cache's own errors.
    (void)common::context::ensure_dir(context.home->pulses(), "Failed to create pulse directory");
    AlarmCache alarms(id, vornery, new_alarm::pulse_file_in(context.home->pulses(), id));
    bool unreachable_reported = false;
    for (;;) {
        alarms.refresh();
        alarms.fire_due();
        // Marked delivered only once written: a poll killed while its reader is slow loses nothing.
        auto delivered = deliver(spool);
        if (!delivered) {
            if (platform::stop_requested()) return Waited::Stopped;
            return std::unexpected(spool_error("cannot deliver the messages of " + id, delivered.error()));
        }
        if (*delivered > 0) return Waited::Delivered;
        if (platform::stop_requested()) return Waited::Stopped;
        auto now = Clock::now();
        if (pulse_deadline && now >= *pulse_deadline) return Waited::PulseTrigger;
        // Before each wait, where nobody waits on it: the mail of a ring goes out first, and the row is still
        // looked after once per base wait at least.
        keep_reachable(listener, unreachable_reported, notify);
        auto deadline = poll::compute_loop_deadline(now, base, alarms.next_epoch());
        if (pulse_deadline) deadline = std::min(deadline, *pulse_deadline);
        (void)listener.blocking_until(deadline);
    }
}

}  // namespace

platform::Result<Waited> wait_for_mail(const Context& context, common::listener::PerchListener& listener,
                                       const std::string& id, std::chrono::milliseconds base,
                                       std::optional<Clock::time_point> pulse_deadline,
                                       const common::delivery::Writer& write, const Notify& notify) {
    return wait_until_delivered(context, listener, id, base, pulse_deadline, [&](HeldSpool& held) {
        return common::delivery::deliver_waiting([&] { return held.get(); }, id, context.vornery(),
                                                 common::delivery::Select::NonDeferred, write);
    }, notify);
}

platform::Result<Waited> wait_for_reply(const Context& context, common::listener::PerchListener& listener,
                                        const Ring& ring, std::chrono::milliseconds base,
                                        const common::delivery::Writer& write, const Notify& notify) {
    return wait_until_delivered(context, listener, ring.from, base, std::nullopt, [&](HeldSpool&) {
        return common::delivery::deliver_reply(ring.from, context.vornery(), ring.target, ring.after_id, write);
    }, notify);
}

}  // namespace vorn::ops
