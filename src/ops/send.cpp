/*
 * Stores a message and then rings for it, and builds on that a ring that expects an answer. A send
 * checks the names, lets the route choose between the outbox and a local spool, stores, and only
 * then wakes the listener. Until the message is stored a failure is returned as an error;
 * afterwards it becomes a doorbell value, so a caller that retries on errors does not store the
 * message twice.
 */
#include "ops/send.hpp"

#include "common/wake.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "ops/remote.hpp"
#include "vorn/perch.hpp"
#include "vorn/session.hpp"

namespace vorn::ops {

platform::Result<Sent> send(const Context& context, const Outgoing& message, common::listener::HeldLookup* held) {
    // Both names are checked before either is looked for.
    if (auto syntax = remote_address(message.target, "<TARGET>"); !syntax) return std::unexpected(syntax.error());
    // The address parser returns empty for a name without '@' and does not check it, so that is
    // done here.
    if (message.target.find('@') == std::string::npos) {
        if (auto valid = perch::valid_id(message.target, "<TARGET>"); !valid) return std::unexpected(valid.error());
    }
    if (!message.sender.empty()) {
        if (auto valid = perch::valid_id(message.sender, "[FROM]"); !valid) return std::unexpected(valid.error());
    }
    auto remote = route(context, message.target, "<TARGET>");
    if (!remote) return std::unexpected(remote.error());
    // Past this branch the target is a perch of this machine, because the route reports a missing
    // one as an error.
    if (*remote) {
        auto queued = queue_remote(context, **remote, message.sender, message.body, message.deferred);
        if (!queued) return std::unexpected(queued.error());
        return Sent{queued->bridge_rung ? Doorbell::Queued : Doorbell::NoBridge, {}, (*remote)->machine};
    }
    auto vornery = context.vornery();
    auto stored = message.deferred
                      ? common::spool::spool_message_deferred(message.target, message.sender, message.body, vornery)
                      : common::spool::spool_message(message.target, message.sender, message.body, vornery);
    if (!stored) return std::unexpected(spool_error("could not store the message for " + message.target, stored.error()));
    if (message.deferred) return Sent{Doorbell::NotRung, {}, {}};
    auto woken = common::listener::wake(message.target, "", vornery, held);
    if (woken) {
        return Sent{*woken == common::listener::Woken::Verified ? Doorbell::Woken : Doorbell::Unverified, {}, {}};
    }
    // NotFound from the wake means nobody is listening, an ordinary outcome; other failures keep
    // their text in `wake_error`.
    if (woken.error().kind == platform::ErrorKind::NotFound) return Sent{Doorbell::NoListener, {}, {}};
    return Sent{Doorbell::Failed, woken.error().message, {}};
}

platform::Result<Rung> send_ring(const Context& context, const Outgoing& message) {
    // Unlike in `send`, an empty sender gets no exemption: the answer needs a perch whose spool it
    // can land in.
    if (auto valid = perch::valid_id(message.sender, "[FROM]"); !valid) return std::unexpected(valid.error());
    if (auto known = perch::existing(context, message.sender); !known) return std::unexpected(known.error());
    // Taken before the message leaves: any answer to it is stored later, so above this id, while mail that was
    // already waiting lies at or below it.
    auto last = common::spool::last_message_id(message.sender, context.vornery());
    if (!last) return std::unexpected(spool_error("cannot read the spool of " + message.sender, last.error()));
    // A ring waits for the answer in this machine's spools, which a perch elsewhere answers under another name.
    if (message.target.find('@') == std::string::npos) {
        // Only a bare name that resolves to another machine is refused here. An error from the
        // route falls through, and `send` meets it again and reports it.
        if (auto remote = route(context, message.target, "<TARGET>"); remote && *remote) {
            return std::unexpected(platform::Error{"ring waits for a perch of this machine; " + message.target +
                                                       " is on " + (*remote)->machine + " (use vorn send)",
                                                   platform::ErrorKind::Usage});
        }
    }
    // The caller's message is const, so a copy has the flag cleared; a deferred message would not
    // wake the target.
    Outgoing plain = message;
    plain.deferred = false;
    auto sent = send(context, plain);
    if (!sent) return std::unexpected(sent.error());
    // If the sender's highest id was 7, `after_id` is 7 and an answer stored later has a higher
    // one, such as 8.
    return Rung{*sent, {message.sender, message.target, *last}};
}

platform::Error spool_error(const std::string& what, const platform::Error& error) {
    std::string text = what + ": " + error.message;
    if (error.kind == platform::ErrorKind::InvalidData) {
        text += "; the spool file is damaged: run `vorn doctor --fix` to move it aside and start a fresh one";
    }
    return platform::Error{std::move(text), error.kind};
}

// The caller's `what` is put directly in front of each message, so it must bring its own trailing
// separator and space.
platform::Result<std::string> session_perch(const Context& context, const std::string& what) {
    auto usage = [](std::string text) {
        return std::unexpected(platform::Error{std::move(text), platform::ErrorKind::Usage});
    };
    auto session = perch::session_of(context);
    if (session.empty()) return usage(what + "name it, or run inside a session (VORN_SESSION_ID) that has one perch");
    auto perches = session::perches_of(session, context.vornery());
    if (perches.size() == 1) return perches.front().id;
    // The session id goes into the error texts below, so it is made printable and limited in
    // length first.
    const auto shown = common::text::printable(session, 80);
    if (perches.empty()) {
        return usage(what + "session " + shown + " has no perch (create one with: vorn setup ID)");
    }
    std::string names;
    for (const auto& perch : perches) names += (names.empty() ? "" : ", ") + perch.id;
    return usage(what + "session " + shown + " has " + std::to_string(perches.size()) + " perches (" + names +
                 "); name one");
}

}  // namespace vorn::ops
