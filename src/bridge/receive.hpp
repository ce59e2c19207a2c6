// What the bridge does with one message from its stream, apart from the wire: check what the message says of
// itself, store it in the target's spool (or set it aside), and say whether to acknowledge it and wake the perch.
#pragma once

#include <string>

#include "common/context.hpp"

namespace bridge {

// One message as it came off the stream.
struct Incoming {
    std::string subject;     // vorn.<this machine>.<target perch>.<sender machine>
    std::string message_id;  // the Nats-Msg-Id header; empty when it had none
    std::string from;        // the Vorn-From header: the sending perch, or empty
    bool deferred = false;   // the Vorn-Deferred header was "1"
    std::string body;
};

enum class Outcome {
    Stored,     // a new row in the target's spool: acknowledge, then wake the target unless deferred
    Repeat,     // the spool already had it: acknowledge
    SetAside,   // not deliverable here (kept for the doctor): acknowledge
    Retry,      // could not be stored now: do not acknowledge, so the server delivers it again
};

struct Received {
    Outcome outcome = Outcome::Retry;
    std::string target;
    std::string why;  // for SetAside and Retry: a line for the log
};

// The subject of a message for `perch` on `machine` sent from `sender_machine`.
std::string subject_for(const std::string& machine, const std::string& perch, const std::string& sender_machine);

// Stores `message` for this machine (`machine`); never throws and never acknowledges itself. On its `last_try`
// (it came back many times), a message its spool still cannot take is set aside instead of tried again, so that a
// spool nobody can write holds its mail where the doctor shows it rather than in an endless round.
Received receive(const common::context::Context& context, const std::string& machine, const Incoming& message,
                 bool last_try = false);

// The target perch named in a subject of vorn.<machine>.<target>.<sender machine>; empty for another shape.
std::string target_of(const std::string& subject);

}  // namespace bridge
