// setup, poll, send and ring: the spool is the mailbox, the loopback frame only a doorbell. A waiting loop never
// trusts a frame's text; it always reads the spool, so a stray connection can cause at most a spurious wake.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/claim.hpp"
#include "common/perch_files.hpp"
#include "common/delivery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn/commands.hpp"
#include "vorn/perch.hpp"
#include "vorn/poll.hpp"
#include "vorn/session.hpp"
#include "vorn/status_line.hpp"
#include "vorn/waiting.hpp"

namespace vorn::commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::types::PerchState;
using waiting::Waited;
using waiting::base_wait;
using waiting::bind_listener;

// A handoff child waits this long for its parent to let go of the listener claim.
constexpr std::chrono::seconds kHandoffPatience{10};
// How long one delivery step may take to hand its messages to our reader. The perch's delivery lock is held
// meanwhile, and every hook of the host session waits on it: a reader that stops reading must not keep it.
constexpr std::chrono::seconds kDeliveryWriteLimit{10};

// The poll's and ring's writer: the framed messages to standard output, given up after kDeliveryWriteLimit.
// A write that gives up marks nothing (the delivery step marks only what was written), so the messages wait for
// the next reader.
platform::Result<void> write_framed_in_time(const std::vector<common::delivery::Message>& messages) {
    auto written = platform::write_stdout(common::delivery::framed_lines(messages), Clock::now() + kDeliveryWriteLimit);
    if (!written && written.error().kind == platform::ErrorKind::TimedOut) {
        return std::unexpected(platform::Error{"the reader did not take them within " +
                                                   std::to_string(kDeliveryWriteLimit.count()) +
                                                   " s; they stay waiting",
                                               platform::ErrorKind::TimedOut});
    }
    return written;
}

// One listener per perch: a second one would take over the registry row and leave the first unreachable. The
// claim is held until the listener is released. A handoff child takes it over from its parent, which lets go
// as it exits.
std::optional<platform::FileLock> claim_listener(const Context& context, const std::string& id) {
    bool child = context.handoff_child;
    auto claim = common::listener::claim_listener(id, context.vornery(),
                                                  child ? kHandoffPatience : std::chrono::milliseconds(0));
    if (!claim) {
        status_line::error("cannot claim the listener of " + id + ": " + claim.error().message);
        return std::nullopt;
    }
    if (!*claim) {
        status_line::error(child ? id + " still has a listener after " + std::to_string(kHandoffPatience.count()) +
                                       " s; the handoff is abandoned"
                           : platform::exists(common::perch_files::PerchDir(perch::dir(context, id)).host_waits())
                               ? id + " is waited on by its Claude Code session, which delivers its mail"
                               : id + " already has a listener (see `vorn list --online`); stop it first");
        return std::nullopt;
    }
    return std::move(**claim);
}

// Reads the message body from standard input, without its trailing line breaks.
std::optional<std::string> read_body() {
    if (platform::stdin_is_terminal()) status_line::note("type the message, then end it with Ctrl-D");
    auto input = platform::read_stdin();
    if (!input) {
        status_line::error("cannot read the message from standard input: " + input.error().message);
        return std::nullopt;
    }
    auto body = common::text::trim_line_breaks_end(*input);
    if (body.empty()) {
        status_line::error("empty message; nothing sent (the body is read from standard input)");
        return std::nullopt;
    }
    return std::string(body);
}

// Spools, then rings the doorbell unless deferred. Prints one status line; false when nothing was stored.
bool deliver(const Context& context, const std::string& target, const std::string& sender, const std::string& body,
             bool deferred) {
    auto vornery = context.vornery();
    auto stored = deferred ? common::spool::spool_message_deferred(target, sender, body, vornery)
                           : common::spool::spool_message(target, sender, body, vornery);
    if (!stored) {
        status_line::error("could not store the message for " + target + ": " + stored.error().message);
        return false;
    }
    if (deferred) {
        status_line::done("sent to " + target, " (deferred: spooled, no wake)");
        return true;
    }
    auto woken = common::listener::wake(target, "", vornery);
    if (woken) {
        // Unverified: the system cannot say who holds the listening socket, so "woken" would be a guess.
        status_line::done("sent to " + target, *woken == common::listener::Woken::Verified
                                                   ? " (woken)"
                                                   : " (sent: listener not verified)");
    } else if (woken.error().kind == platform::ErrorKind::NotFound) {
        status_line::done("sent to " + target, " (queued: no listener)");
    } else {
        status_line::done("sent to " + target, " (queued: wake failed: " + woken.error().message + ")");
    }
    return true;
}

// FROM of a ring left out: the perch of this host session, when VORN_SESSION_ID names exactly one. Otherwise the
// user has to name it, and is told why.
std::optional<std::string> session_perch(const Context& context) {
    const std::string need = "ring needs [FROM], the perch that waits for the reply: ";
    auto session = perch::session_of(context);
    if (session.empty()) {
        status_line::error(need + "name it, or run inside a session (VORN_SESSION_ID) that has one perch");
        return std::nullopt;
    }
    auto perches = session::perches_of(session, context.vornery());
    if (perches.size() == 1) {
        status_line::note("waiting for the reply on " + perches.front().id + ", the perch of this session");
        return perches.front().id;
    }
    if (perches.empty()) {
        status_line::error(need + "session " + common::text::printable(session, 80) + " has no perch (create one with: vorn setup ID)");
    } else {
        std::string names;
        for (const auto& perch : perches) names += (names.empty() ? "" : ", ") + perch.id;
        status_line::error(need + "session " + common::text::printable(session, 80) + " has " + std::to_string(perches.size()) + " perches (" +
                           names + "); name one");
    }
    return std::nullopt;
}

}  // namespace

int failed(const platform::Error& error) {
    status_line::error(error.message);
    switch (error.kind) {
        case platform::ErrorKind::Usage: return kExitUsage;
        case platform::ErrorKind::Config: return kExitConfig;
        default: return kExitFailure;
    }
}

int setup(const Context& context, const std::string& id, const std::string& mode) {
    if (auto valid = perch::valid_id(id, "<ID>"); !valid) return failed(valid.error());
    if (auto made = perch::create(context, id, mode, PerchState::Listener, perch::session_of(context)); !made) {
        status_line::error("cannot set up " + id + ": " + made.error().message);
        return kExitFailure;
    }
    platform::out_line(perch::dir(context, id).string());
    return kExitOk;
}

int poll(const Context& context, const PollOptions& options) {
    const std::string& id = options.id;
    if (auto valid = perch::valid_id(id, "<ID>"); !valid) return failed(valid.error());
    PerchState state = options.psyche ? PerchState::Psyche : options.live ? PerchState::Live : PerchState::Listener;
    if (options.setup) {
        auto session = options.session_id.value_or(perch::session_of(context));
        if (auto made = perch::create(context, id, options.mode, state, session); !made) {
            status_line::error("cannot set up " + id + ": " + made.error().message);
            return kExitFailure;
        }
    } else if (auto known = perch::existing(context, id); !known) {
        return failed(known.error());
    }
    platform::install_stop_signals();
    auto claim = claim_listener(context, id);
    if (!claim) return kExitFailure;
    const common::perch_files::PerchDir files(perch::dir(context, id));
    auto info = files.record();
    auto record = common::types::read_info(info);
    if (!record) {
        status_line::error("the record of " + id + " is unreadable (" + record.error().message +
                           "); run `vorn doctor`");
        return kExitFailure;
    }
    record->pid = common::types::PidValue::number(platform::process_id());
    if (options.session_id) record->session_id = *options.session_id;
    if (options.live || options.psyche) record->state = state;
    if (auto written = common::types::write_info(info, *record); !written) {
        status_line::error("cannot update the record of " + id + ": " + written.error().message);
        return kExitFailure;
    }
    (void)files.mark_ready();

    auto base = base_wait(options.timeout_ms);
    auto listener = bind_listener(context, id, base);
    if (!listener) {
        record->pid = common::types::PidValue::text("BUSY");
        (void)common::types::write_info(info, *record);
        return kExitFailure;
    }
    std::optional<Clock::time_point> pulse_deadline;
    if (options.pulse_interval_secs) {
        auto secs = std::min<std::uint64_t>(*options.pulse_interval_secs, 10ULL * 365 * 24 * 3600);
        pulse_deadline = Clock::now() + std::chrono::seconds(secs);
    }
    auto waited = waiting::wait_for_messages(context, *listener, id, base, pulse_deadline,
                                            write_framed_in_time);
    switch (waited) {
        case Waited::Delivered: return kExitOk;
        case Waited::PulseTrigger: platform::out_line("PULSE_TRIGGER"); return kExitOk;
        case Waited::Stopped: status_line::note("poll of " + id + " stopped by signal"); return kExitFailure;
        case Waited::Failed: return kExitFailure;
    }
    return kExitFailure;
}

namespace {

int send_checked(const Context& context, const std::string& target, const std::optional<std::string>& from,
                 const std::optional<std::string>& reply_to, bool deferred) {
    if (auto known = perch::existing(context, target); !known) return failed(known.error());
    auto body = read_body();
    if (!body) return kExitFailure;
    auto sender = reply_to.value_or(from.value_or(""));
    return deliver(context, target, sender, *body, deferred) ? kExitOk : kExitFailure;
}

}  // namespace

int send(const Context& context, const std::string& target, const std::optional<std::string>& from, const std::optional<std::string>& reply_to,
         bool deferred) {
    if (auto valid = perch::valid_id(target, "<TARGET>"); !valid) return failed(valid.error());
    if (auto valid = from ? perch::valid_id(*from, "[FROM]") : platform::Result<void>{}; !valid) return failed(valid.error());
    if (auto valid = reply_to ? perch::valid_id(*reply_to, "--reply-to") : platform::Result<void>{}; !valid) {
        return failed(valid.error());
    }
    return send_checked(context, target, from, reply_to, deferred);
}

int reply(const Context& context, const std::string& sender, const std::optional<std::string>& my_id) {
    if (auto valid = perch::valid_id(sender, "<SENDER>"); !valid) return failed(valid.error());
    if (auto valid = my_id ? perch::valid_id(*my_id, "[MY_ID]") : platform::Result<void>{}; !valid) {
        return failed(valid.error());
    }
    status_line::warning("`reply` is deprecated; use `vorn send " + sender + " [MY_ID]`");
    return send_checked(context, sender, my_id, std::nullopt, false);
}

int ring(const Context& context, const std::string& target, const std::optional<std::string>& given_from) {
    if (auto valid = perch::valid_id(target, "<TARGET>"); !valid) return failed(valid.error());
    if (auto valid = given_from ? perch::valid_id(*given_from, "[FROM]") : platform::Result<void>{}; !valid) {
        return failed(valid.error());
    }
    auto from = given_from ? given_from : session_perch(context);
    if (!from) return kExitUsage;
    for (const auto& id : {target, *from}) {
        if (auto known = perch::existing(context, id); !known) return failed(known.error());
    }
    auto body = read_body();
    if (!body) return kExitFailure;
    platform::install_stop_signals();
    auto claim = claim_listener(context, *from);
    if (!claim) return kExitFailure;
    // Listen before sending, so that a quick reply cannot ring an empty house.
    auto base = base_wait(500);
    auto listener = bind_listener(context, *from, base);
    if (!listener) return kExitFailure;
    if (!deliver(context, target, *from, *body, false)) return kExitFailure;
    auto waited = waiting::wait_for_messages(context, *listener, *from, base, std::nullopt,
                                            write_framed_in_time);
    if (waited == Waited::Stopped) status_line::note("ring stopped by signal before a reply came");
    return waited == Waited::Delivered ? kExitOk : kExitFailure;
}

}  // namespace vorn::commands
