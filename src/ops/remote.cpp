/*
 * Decides whether a target names a perch here or on another machine, and queues mail for the
 * latter. Parsing comes first, then the local lookup, then the directory of other machines; an
 * empty optional means the target is local, which is distinct from an error. Queued mail goes into
 * the outbox before the bridge is rung, so a failed ring loses nothing.
 */
#include "ops/remote.hpp"

#include "common/address_file.hpp"
#include "common/clock.hpp"
#include "common/directory.hpp"
#include "common/outbox.hpp"
#include "common/wake.hpp"
#include "platform/features.hpp"
#include "vorn/perch.hpp"

namespace vorn::ops {

platform::Result<std::optional<RemoteAddress>> remote_address(const std::string& text, std::string_view argument) {
    const auto at = text.find('@');
    if (at == std::string::npos) return std::nullopt;
    // The split is at the first '@': "bob@box" gives "bob" and "box", while "a@b@c" gives "a" and
    // "b@c", which the next check refuses for its second '@'.
    RemoteAddress address{text.substr(0, at), text.substr(at + 1)};
    if (address.perch.empty() || address.machine.find('@') != std::string::npos || address.machine.empty()) {
        return std::unexpected(platform::Error{"invalid address '" + text + "' for " + std::string(argument) +
                                                   ": another machine's perch is written NAME@MACHINE",
                                               platform::ErrorKind::Usage});
    }
    if (auto valid = perch::valid_id(address.perch, argument); !valid) return std::unexpected(valid.error());
    if (auto valid = perch::valid_id(address.machine, argument); !valid) return std::unexpected(valid.error());
    return address;
}

platform::Result<std::optional<RemoteAddress>> route(const common::context::Context& context, const std::string& target,
                                                     std::string_view argument) {
    auto remote = remote_address(target, argument);
    // An error and a parsed address both go back as they are; only a text without '@' continues,
    // and its id has not been checked yet.
    if (!remote || *remote) return remote;
    if (auto valid = perch::valid_id(target, argument); !valid) return std::unexpected(valid.error());
    auto here = perch::existing(context, target);
    // A local perch wins even when other machines hold the same name.
    if (here) return std::nullopt;
    // Not a perch here: another machine's, when the directory names exactly one.
    auto known = common::directory::read(context.home->root);
    auto now = common::clock::now();
    // Without a directory or a clock the caller gets the local lookup's error, just as when no
    // machine holds the name.
    if (!known || !now) return std::unexpected(here.error());
    auto machines = common::directory::machines_with(*known, target, *now);
    if (machines.empty()) return std::unexpected(here.error());
    if (machines.size() > 1) {
        std::string names;
        for (const auto& m : machines) names += (names.empty() ? "" : ", ") + m;
        return std::unexpected(platform::Error{"'" + target + "' is a perch on several machines (" + names +
                                                   "): name one as " + target + "@MACHINE",
                                               platform::ErrorKind::Usage});
    }
    return RemoteAddress{target, machines.front()};
}

platform::Result<Queued> queue_remote(const common::context::Context& context, const RemoteAddress& to,
                                      const std::string& sender, const std::string& body, bool deferred) {
    if constexpr (!platform::kBridgeRuns) {
        return std::unexpected(platform::Error{
            "no bridge runs on this system: mail for " + to.perch + "@" + to.machine + " cannot leave this machine",
            platform::ErrorKind::Config});
    }
    // The size is in bytes, not characters, and a body of exactly the limit passes.
    if (body.size() > common::outbox::kMaxBodyBytes) {
        return std::unexpected(platform::Error{
            "the message is " + std::to_string(body.size()) + " bytes; mail for another machine may carry at most " +
                std::to_string(common::outbox::kMaxBodyBytes),
            platform::ErrorKind::InvalidData});
    }
    const auto& home = context.home->root;
    auto outbox = common::outbox::Outbox::open(home);
    if (!outbox) return std::unexpected(platform::Error{"cannot open the outbox: " + outbox.error().message, outbox.error().kind});
    auto stored = outbox->append({to.machine, to.perch, sender, body, deferred});
    if (!stored) {
        return std::unexpected(
            platform::Error{"could not queue the message for " + to.machine + ": " + stored.error().message,
                            stored.error().kind});
    }
    // The message is already stored, so a failed wake is no error: it only makes `bridge_rung`
    // false, which `send` reports as NoBridge.
    auto rung = common::listener::wake_published(
        common::listener::address_file(common::outbox::kFederation, home), "");
    return Queued{rung.has_value()};
}

}  // namespace vorn::ops
