// The home as a process finds it from its environment, for callers that have no Context: each function resolves
// afresh on every call through common::context (the one reader of the home's variables) and stops when the home
// cannot be had. Commands resolve their Context once instead and take paths from it.
#pragma once

#include <filesystem>
#include <string>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace common::vornery {

// The stop of a home, or of one of its directories, that cannot be had. It is a configuration problem, not a fault:
// `vorn` reports it with status 78, and when no variable names a home at all (`unnamed`) with platform::home_hint(),
// which says what to set on this system. The check harness fails the running case as for any stop.
class HomeStop : public platform::Stop {
public:
    HomeStop(std::string message, bool unnamed) : platform::Stop(std::move(message)), unnamed_(unnamed) {}
    bool unnamed() const { return unnamed_; }

private:
    bool unnamed_;
};

// The home, KIV_HOME (verbatim) else the platform's default, and its vornery directory, each created (owner-only)
// when nothing exists at the path; for a caller that reports the problem itself. The error's message is what
// vornery_dir() stops with: "Failed to create KIV_HOME directory" / "Failed to create kiv home directory" /
// "Failed to create vornery directory" (kind Config), or "LOCALAPPDATA or USERPROFILE must be set on Windows"
// (kind NotFound: no variable names a home at all; platform::home_hint() says what to set).
platform::Result<std::filesystem::path> resolve_home();
platform::Result<std::filesystem::path> resolve_vornery_dir();

// <home>/vornery and <home>/pulses, each created when missing (HomeStop when it cannot be).
std::filesystem::path vornery_dir();
std::filesystem::path pulses_dir();

// <home>/oversize-mail: the whole texts of messages too long for a host's context, handed over as a preview that
// names the file. Outside every perch, so retiring or cleaning up a perch leaves them.
std::filesystem::path oversize_mail_dir(const std::filesystem::path& home);

// Writes the empty marker .has-messages into the perch directory below vornery_dir(); every error is ignored,
// a home that cannot be resolved included.
void touch_has_messages(const std::string& id);
// The same for a given perch directory: never creates it, never writes through a link at the marker's path.
void touch_has_messages_in(const std::filesystem::path& perch_dir);

// "<nanoseconds since 1970>-<pid>"; stops with "System clock before UNIX epoch" before 1970.
std::string fallback_session_id();
// The same as a result: the error carries that message.
platform::Result<std::string> session_id_fallback();

}  // namespace common::vornery
