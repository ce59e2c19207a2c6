// Sending: the message is stored in the target's spool first, then the target's listener is woken. The spool is
// the mailbox and the wake only a doorbell, so a send that stored its message has succeeded whatever the doorbell did.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace common::listener {
class HeldLookup;
}  // namespace common::listener

namespace vorn::ops {

using common::context::Context;

struct Outgoing {
    std::string target;
    std::string sender;  // empty: an anonymous message
    std::string body;
    bool deferred = false;  // stored without ringing; the target's host delivers it
};

// What became of the doorbell once the message was stored.
enum class Doorbell {
    NotRung,     // deferred
    Woken,       // the frame reached the listener the perch's record names
    Unverified,  // a frame was sent, but the system cannot say who holds the listening socket
    NoListener,  // nobody listens; the next reader picks the message up
    Failed,      // the wake failed (see `wake_error`); the message still waits
    Queued,      // for another machine: in the outbox, and this machine's bridge was rung
    NoBridge,    // for another machine: in the outbox, but no bridge listens; it leaves when one starts
};

struct Sent {
    Doorbell doorbell = Doorbell::NotRung;
    std::string wake_error;
    std::string machine;  // the machine it was queued for (Queued, NoBridge)
};

// Stores the message for an existing perch, then rings unless deferred. Ids are checked (kind Usage for an invalid
// one, NotFound for a perch that does not exist); an error means nothing was stored. A target NAME@MACHINE is
// queued for that machine's perch (ops/remote.hpp), deferred or not.
// `held` serves a long-running sender: its kept registry connection looks the listener up.
platform::Result<Sent> send(const Context& context, const Outgoing& message,
                            common::listener::HeldLookup* held = nullptr);

// A ring: `from` sent to `target` when the highest message id in its own spool was `after_id`, so the reply is the
// first message from `target` above it.
struct Ring {
    std::string from;
    std::string target;
    std::int64_t after_id = 0;
};

struct Rung {
    Sent sent;
    Ring ring;
};

// Sends `message` (never deferred) from its sender, having first taken the highest id in the sender's spool. Claim
// the sender's listener and listen before calling it, so that a quick reply finds someone to wake. Errors as send's.
platform::Result<Rung> send_ring(const Context& context, const Outgoing& message);

// `error`, met on a perch's spool, after `what`; a damaged spool file (kind InvalidData: not a database, or corrupt)
// also gets the command that mends it. The kind is kept.
platform::Error spool_error(const std::string& what, const platform::Error& error);

// The perch of the caller's host session, for commands that leave their own perch out: there must be exactly one.
// The error (kind Usage) says why none could be chosen; `what` names the missing argument ("ring needs [FROM], …").
platform::Result<std::string> session_perch(const Context& context, const std::string& what);

}  // namespace vorn::ops
