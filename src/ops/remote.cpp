#include "ops/remote.hpp"

#include "common/address_file.hpp"
#include "common/outbox.hpp"
#include "common/wake.hpp"
#include "platform/features.hpp"
#include "vorn/perch.hpp"

namespace vorn::ops {

platform::Result<std::optional<RemoteAddress>> remote_address(const std::string& text, std::string_view argument) {
    const auto at = text.find('@');
    if (at == std::string::npos) return std::nullopt;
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

platform::Result<Queued> queue_remote(const common::context::Context& context, const RemoteAddress& to,
                                      const std::string& sender, const std::string& body, bool deferred) {
    if constexpr (!platform::kBridgeRuns) {
        return std::unexpected(platform::Error{
            "no bridge runs on this system: mail for " + to.perch + "@" + to.machine + " cannot leave this machine",
            platform::ErrorKind::Config});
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
    auto rung = common::listener::wake_published(
        common::listener::address_file(common::outbox::kFederation, home), "");
    return Queued{rung.has_value()};
}

}  // namespace vorn::ops
