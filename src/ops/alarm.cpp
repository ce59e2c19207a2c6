#include "ops/alarm.hpp"

#include "common/clock.hpp"
#include "common/wake.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/perch.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn::ops {
namespace {

std::unexpected<AlarmError> refuse(AlarmError::Kind kind, std::string message) {
    return std::unexpected(AlarmError{kind, platform::Error{std::move(message)}});
}

}  // namespace

std::expected<AlarmSet, AlarmError> set_alarm(const Context& context, const AlarmRequest& request) {
    const auto& id = request.perch;
    if (auto valid = perch::valid_id(id, "<SELF_ID>"); !valid) return std::unexpected(AlarmError{AlarmError::Kind::Perch, valid.error()});
    if (auto known = perch::existing(context, id); !known) return std::unexpected(AlarmError{AlarmError::Kind::Perch, known.error()});
    // One clock reading for the due time and the "in …" of the confirmation, so "+1h30m" says "in 1h 30m".
    auto clock = common::clock::now();
    if (!clock) return refuse(AlarmError::Kind::Clock, clock.error().message);
    AlarmSet set;
    set.now = *clock;
    auto due = new_alarm::due_time(request.time_spec, set.now);
    if (!due) return refuse(AlarmError::Kind::Refused, due.error().message);
    set.due = *due;
    auto body = new_alarm::alarm_body(request.words, request.message_file);
    if (!body) return refuse(AlarmError::Kind::Body, body.error().message);
    if (new_alarm::is_msys_mangled(*body)) {
        return refuse(AlarmError::Kind::Refused, "the body looks like a path an MSYS shell rewrote: '" + *body +
                                                     "'; pass it with --message-file or on standard input");
    }
    set.body = std::move(*body);

    auto pulses = common::context::ensure_dir(context.home->pulses(), "Failed to create pulse directory");
    if (!pulses) return refuse(AlarmError::Kind::Home, pulses.error().message);
    auto path = new_alarm::pulse_file_in(*pulses, id);
    {
        auto lock = platform::FileLock::acquire(pulse_lock_file(path));
        if (!lock) return refuse(AlarmError::Kind::Failed, "cannot lock the pulse file of " + id + ": " + lock.error().message);
        // A firing that a killed poll left half done is finished first, so that its journal can never be
        // mistaken for the alarm added here. Its own errors are reported; adding goes on regardless.
        (void)complete_interrupted_firing(id, context.vornery(), path);
        std::vector<new_alarm::PulseEntry> entries;
        if (auto loaded = pulse_store::load(path)) {
            // Rewriting would drop what could not be read: leave the file to whoever can mend it.
            if (loaded->skipped > 0) {
                return refuse(AlarmError::Kind::Refused, "the pulse file " + path.string() + " holds " +
                                                             std::to_string(loaded->skipped) +
                                                             " element(s) that are not alarms; fix or remove it");
            }
            entries = std::move(loaded->entries);
        } else if (loaded.error().kind != platform::ErrorKind::NotFound) {
            return refuse(AlarmError::Kind::Refused, "the pulse file " + path.string() +
                                                         " is unreadable or malformed (" + loaded.error().message +
                                                         "); fix or remove it");
        }
        entries.push_back({set.due, set.body});
        if (auto saved = pulse_store::save(path, entries); !saved) {
            return refuse(AlarmError::Kind::Failed,
                          "could not write the pulse file " + path.string() + ": " + saved.error().message);
        }
    }
    // Only a running listener fires alarms; without one, a due alarm waits for the perch's next poll.
    auto woken = common::listener::wake(id, "", context.vornery());
    using Firing = AlarmSet::Firing;
    // A listener whose holder the system cannot name may not be the perch's.
    set.firing = !woken ? Firing::AtNextPoll
                 : *woken == common::listener::Woken::Verified ? Firing::AtOnce
                                                               : Firing::AtOnceIfListening;
    return set;
}

}  // namespace vorn::ops
