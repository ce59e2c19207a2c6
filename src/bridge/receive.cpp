#include "bridge/receive.hpp"

#include <vector>

#include "common/id_validate.hpp"
#include "common/inbound.hpp"
#include "common/text.hpp"
#include "vorn/perch.hpp"

namespace bridge {
namespace {

std::vector<std::string> tokens(const std::string& subject) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto dot = subject.find('.', start);
        parts.push_back(subject.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool valid(const std::string& id) { return common::id_validate::validate_id(id).has_value(); }

}  // namespace

std::string subject_for(const std::string& machine, const std::string& perch, const std::string& sender_machine) {
    return "vorn." + machine + "." + perch + "." + sender_machine;
}

std::string target_of(const std::string& subject) {
    auto parts = tokens(subject);
    return parts.size() == 4 ? parts[2] : std::string();
}

Received receive(const common::context::Context& context, const std::string& machine, const Incoming& message,
                 bool last_try) {
    Received result;
    common::inbound::Arrival arrival;
    arrival.message_id = message.message_id;
    arrival.body = message.body;
    arrival.deferred = message.deferred;
    auto set_aside = [&](std::string why, bool awaits_perch = false) {
        // A message without an id of its own is kept under its subject; it cannot be told from a repeat anyway.
        if (arrival.message_id.empty()) arrival.message_id = "no-id:" + message.subject;
        result.why = why;
        auto kept = common::inbound::set_aside(context.home->root, arrival, why, awaits_perch);
        if (!kept) {
            result.outcome = Outcome::Retry;
            result.why = why + "; and it could not be set aside: " + kept.error().message;
            return result;
        }
        result.outcome = Outcome::SetAside;
        return result;
    };

    // The subject was checked by the server's permissions: the sender's machine is the last token.
    auto parts = tokens(message.subject);
    // Texts from another machine go into reasons escaped: they may hold control characters.
    auto shown = [](const std::string& text) { return common::text::printable(text, 200); };
    if (parts.size() != 4 || parts[0] != "vorn" || parts[1] != machine || !valid(parts[3])) {
        arrival.target = parts.size() > 2 ? parts[2] : "";
        return set_aside("the subject " + shown(message.subject) + " is not one vorn sends on");
    }
    const auto& sender_machine = parts[3];
    arrival.target = parts[2];
    result.target = arrival.target;
    if (message.message_id.empty()) return set_aside("the message carries no id");
    // A machine's ids begin with its own name, so no machine can spend another's ids and have its mail dropped.
    if (!message.message_id.starts_with(sender_machine + "/")) {
        return set_aside("the message id " + shown(message.message_id) + " is not one of " + sender_machine + "'s");
    }
    if (!message.from.empty() && !valid(message.from)) return set_aside("the sender's perch name is not valid");
    if (!message.from.empty()) arrival.from = message.from + "@" + sender_machine;
    if (!platform::is_valid_utf8(message.body)) return set_aside("the body is not UTF-8 text");
    if (!valid(arrival.target) || !vorn::perch::exists(context, arrival.target)) {
        return set_aside("no perch " + shown(arrival.target) + " on this machine", valid(arrival.target));
    }
    auto stored = common::inbound::store(arrival, context.vornery());
    // A damaged spool does not mend itself: the mail waits aside (and holds back no other mail) until
    // `vorn doctor --fix` has started a fresh spool and delivers it. A busy spool is tried again.
    if (!stored && (stored.error().kind == platform::ErrorKind::InvalidData ||
                    stored.error().kind == platform::ErrorKind::NotFound)) {
        return set_aside("the spool of " + arrival.target + " cannot take it: " + stored.error().message, true);
    }
    if (!stored && last_try) {
        return set_aside("the spool of " + arrival.target + " would not take it after many tries: " +
                             stored.error().message,
                         true);
    }
    if (!stored) {
        result.outcome = Outcome::Retry;
        result.why = "could not store a message for " + arrival.target + ": " + stored.error().message;
        return result;
    }
    result.outcome = *stored == common::inbound::Stored::New ? Outcome::Stored : Outcome::Repeat;
    return result;
}

}  // namespace bridge
