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

// KIV_HOME (verbatim), else platform_default(); created (owner-only) when nothing exists at the path.
// Stops (HomeStop) with "Failed to create KIV_HOME directory" / "Failed to create kiv home directory" when it cannot
// be made.
std::filesystem::path kiv_home();
// LOCALAPPDATA/kiv, else USERPROFILE/AppData/Local/kiv, else platform::user_data_dir()/kiv (never on Windows);
// stops (HomeStop) with "LOCALAPPDATA or USERPROFILE must be set on Windows" when none applies. Only computes the
// path.
std::filesystem::path platform_default();

// kiv_home() and vornery_dir() without the stop, for a caller that resolves the home once and reports the problem
// itself. The error carries the stop's message; its kind is NotFound when no variable names a home at all
// (platform::home_hint() says what to set) and Config when a directory cannot be made.
platform::Result<std::filesystem::path> resolve_home();
platform::Result<std::filesystem::path> resolve_vornery_dir();

// The whole context from the environment, the home made when missing; stops (HomeStop) as vornery_dir() does.
// For the functions that resolve from the environment by definition and then run what the commands run.
context::Context context_or_stop();

// kiv_home()/vornery, kiv_home()/bin, kiv_home()/pulses, each created when missing (HomeStop when it cannot be).
std::filesystem::path vornery_dir();
std::filesystem::path bin_dir();
std::filesystem::path pulses_dir();

// <home>/oversize-mail: the whole texts of messages too long for a host's context, handed over as a preview that
// names the file. Outside every perch, so retiring or cleaning up a perch leaves them.
std::filesystem::path oversize_mail_dir(const std::filesystem::path& home);

// vornery_dir()/<id>/ready and vornery_dir()/<id>/info.json; the perch directory itself is not created.
// `id` is used as one path component unchanged: validate identifiers from outside first.
std::filesystem::path ready_file(const std::string& id);
std::filesystem::path info_file(const std::string& id);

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
