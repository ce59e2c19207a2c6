// Mail for a perch on another machine: `NAME@MACHINE` is the one form that names one. The message is stored in the
// outbox (common/outbox.hpp) before anything says so, and this machine's bridge is rung to publish it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace vorn::ops {

struct RemoteAddress {
    std::string perch;
    std::string machine;
};

// The parts of "NAME@MACHINE", each a valid id; empty for a text without '@'. A text with '@' that is not of that
// form is an error of kind Usage naming `argument` as the usage shows it.
platform::Result<std::optional<RemoteAddress>> remote_address(const std::string& text, std::string_view argument);

// Where mail for `target` goes: empty for a perch of this machine; a machine's perch for NAME@MACHINE, or for a
// name that is no perch here but that exactly one machine's fresh directory entry holds. A name several machines
// hold is refused (kind Usage) naming them; a name nobody holds is NotFound, as for a missing perch.
platform::Result<std::optional<RemoteAddress>> route(const common::context::Context& context, const std::string& target,
                                                     std::string_view argument);

// What became of a message queued for another machine.
struct Queued {
    bool bridge_rung = false;  // false: no bridge listens; the message leaves when one starts
};

// Stores the message in the outbox, then rings the bridge. An error means nothing was stored. On a system where no
// bridge can run, refused (kind Config) before anything is stored.
platform::Result<Queued> queue_remote(const common::context::Context& context, const RemoteAddress& to,
                                      const std::string& sender, const std::string& body, bool deferred);

}  // namespace vorn::ops
