// setup, poll, send, ring and reply on the command line: arguments checked with the names the usage shows, the
// operations called, their results rendered. The body of a message comes from standard input.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "common/delivery.hpp"
#include "common/text.hpp"
#include "ops/perches.hpp"
#include "ops/remote.hpp"
#include "ops/send.hpp"
#include "ops/wait.hpp"
#include "platform/platform.hpp"
#include "vorn/perch.hpp"
#include "vorn/status_line.hpp"

namespace vorn::commands {
namespace {

using Clock = std::chrono::steady_clock;
using common::types::PerchState;
using ops::Waited;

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

void notify(std::string_view line) { platform::err_line("vorn: " + std::string(line)); }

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

// One status line for a send: what became of the doorbell once the message was stored.
int render_sent(const std::string& target, const platform::Result<ops::Sent>& sent) {
    if (!sent) {
        status_line::error(sent.error().message);
        return kExitFailure;
    }
    const std::string key = "sent to " + target;
    switch (sent->doorbell) {
        case ops::Doorbell::NotRung: status_line::done(key, " (deferred: spooled, no wake)"); break;
        case ops::Doorbell::Woken: status_line::done(key, " (woken)"); break;
        // Unverified: the system cannot say who holds the listening socket, so "woken" would be a guess.
        case ops::Doorbell::Unverified: status_line::done(key, " (sent: listener not verified)"); break;
        case ops::Doorbell::NoListener: status_line::done(key, " (queued: no listener)"); break;
        case ops::Doorbell::Failed: status_line::done(key, " (queued: wake failed: " + sent->wake_error + ")"); break;
        case ops::Doorbell::Queued: status_line::done(key, " (queued for " + sent->machine + ")"); break;
        case ops::Doorbell::NoBridge:
            status_line::done(key, " (queued for " + sent->machine + ": no bridge runs; it leaves when vorn-bridge starts)");
            break;
    }
    return kExitOk;
}

platform::Result<void> valid_optional(const std::optional<std::string>& id, std::string_view argument) {
    return id ? perch::valid_id(*id, argument) : platform::Result<void>{};
}

int send_checked(const Context& context, const std::string& target, const std::string& sender, bool deferred) {
    // Known here or elsewhere before the body is read: a wrong name fails at once instead of after the typing.
    if (auto known = ops::route(context, target, "<TARGET>"); !known) return failed(known.error());
    auto body = read_body();
    if (!body) return kExitFailure;
    return render_sent(target, ops::send(context, {target, sender, *body, deferred}));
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
    auto made = ops::claim_perch(context, {id, mode, PerchState::Listener, perch::session_of(context)});
    if (!made) return failed(made.error());
    platform::out_line(made->string());
    return kExitOk;
}

int poll(const Context& context, const PollOptions& options) {
    const std::string& id = options.id;
    if (auto valid = perch::valid_id(id, "<ID>"); !valid) return failed(valid.error());
    PerchState state = options.psyche ? PerchState::Psyche : options.live ? PerchState::Live : PerchState::Listener;
    if (options.setup) {
        auto session = options.session_id.value_or(perch::session_of(context));
        if (auto made = ops::claim_perch(context, {id, options.mode, state, session}); !made) {
            return failed(made.error());
        }
    } else if (auto known = perch::existing(context, id); !known) {
        return failed(known.error());
    }
    platform::install_stop_signals();
    auto claim = ops::claim_listener(context, id, ops::Patience::Handoff);
    if (!claim) return failed(claim.error());
    ops::ListenerRecord update{options.session_id, std::nullopt, true};
    if (options.live || options.psyche) update.state = state;
    auto recorded = ops::record_listener(context, id, update);
    if (!recorded) return failed(recorded.error());

    auto base = ops::base_wait(options.timeout_ms);
    auto listener = ops::listen(context, id, base);
    if (!listener) {
        status_line::note(listener.error().message);
        ops::release_record(context, id, std::move(*recorded));
        return kExitFailure;
    }
    std::optional<Clock::time_point> pulse_deadline;
    if (options.pulse_interval_secs) {
        auto secs = std::min<std::uint64_t>(*options.pulse_interval_secs, 10ULL * 365 * 24 * 3600);
        pulse_deadline = Clock::now() + std::chrono::seconds(secs);
    }
    auto waited = ops::wait_for_mail(context, *listener, id, base, pulse_deadline, write_framed_in_time, notify);
    if (!waited) return failed(waited.error());
    switch (*waited) {
        case Waited::Delivered: return kExitOk;
        case Waited::PulseTrigger: platform::out_line("PULSE_TRIGGER"); return kExitOk;
        case Waited::Stopped: status_line::note("poll of " + id + " stopped by signal"); return kExitFailure;
    }
    return kExitFailure;
}

int send(const Context& context, const std::string& target, const std::optional<std::string>& from,
         const std::optional<std::string>& reply_to, bool deferred) {
    // NAME@MACHINE, a perch on another machine, is taken here and nowhere else on the command line.
    if (auto remote = ops::remote_address(target, "<TARGET>"); !remote) return failed(remote.error());
    if (target.find('@') == std::string::npos) {
        if (auto valid = perch::valid_id(target, "<TARGET>"); !valid) return failed(valid.error());
    }
    if (auto valid = valid_optional(from, "[FROM]"); !valid) return failed(valid.error());
    if (auto valid = valid_optional(reply_to, "--reply-to"); !valid) return failed(valid.error());
    return send_checked(context, target, reply_to.value_or(from.value_or("")), deferred);
}

int reply(const Context& context, const std::string& sender, const std::optional<std::string>& my_id) {
    if (auto valid = perch::valid_id(sender, "<SENDER>"); !valid) return failed(valid.error());
    if (auto valid = valid_optional(my_id, "[MY_ID]"); !valid) return failed(valid.error());
    status_line::warning("`reply` is deprecated; use `vorn send " + sender + " [MY_ID]`");
    return send_checked(context, sender, my_id.value_or(""), false);
}

int ring(const Context& context, const std::string& target, const std::optional<std::string>& given_from) {
    if (auto valid = perch::valid_id(target, "<TARGET>"); !valid) return failed(valid.error());
    if (auto valid = valid_optional(given_from, "[FROM]"); !valid) return failed(valid.error());
    std::string from;
    if (given_from) {
        from = *given_from;
    } else {
        // FROM left out: the perch of this host session, when it has exactly one.
        auto chosen = ops::session_perch(context, "ring needs [FROM], the perch that waits for the reply: ");
        if (!chosen) return failed(chosen.error());
        status_line::note("waiting for the reply on " + *chosen + ", the perch of this session");
        from = *chosen;
    }
    for (const auto& id : {target, from}) {
        if (auto known = perch::existing(context, id); !known) return failed(known.error());
    }
    platform::install_stop_signals();
    // Claimed before the body is read: a refused ring must not swallow what was typed.
    auto claim = ops::claim_for_reply(context, from, target);
    if (!claim) return failed(claim.error());
    auto body = read_body();
    if (!body) return kExitFailure;
    // Listen before sending, so that a quick reply cannot ring an empty house.
    auto base = ops::base_wait(500);
    auto listener = ops::listen(context, from, base);
    if (!listener) {
        status_line::note(listener.error().message);
        return kExitFailure;
    }
    auto rung = ops::send_ring(context, {target, from, *body, false});
    if (!rung) return failed(rung.error());
    (void)render_sent(target, rung->sent);
    status_line::note(from + " waits for a reply from " + target);
    auto waited = ops::wait_for_reply(context, *listener, rung->ring, base, write_framed_in_time, notify);
    if (!waited) return failed(waited.error());
    if (*waited == Waited::Stopped) status_line::note("ring stopped by signal before a reply came");
    return *waited == Waited::Delivered ? kExitOk : kExitFailure;
}

}  // namespace vorn::commands
