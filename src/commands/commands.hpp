// The handlers behind vorn's commands on the command line. Each returns the process exit status; results (paths, tables, message
// frames, ids) go to stdout, status lines, warnings and errors to stderr, one line each. Identifiers from the
// command line are validated before any path is built; an invalid one is a usage error (kExitUsage). Every handler
// takes the Context its front-end resolved once; the ordinary commands run only with a home in it, the hooks with
// whatever home already existed (none for a session that never used vorn).
#pragma once

#include "common/context.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::commands {

using common::context::Context;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
// Reserved for the poll loop's "defer" answer to a wrapper; nothing else may exit with it.
inline constexpr int kExitDefer = 2;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitInternal = 70;
// No home directory can be resolved or created.
inline constexpr int kExitConfig = 78;

// Reports the error as "vorn: error: <message>" and gives the exit status of its kind: kExitUsage for Usage,
// kExitConfig for Config, kExitFailure for the rest.
int failed(const platform::Error& error);

// Creates the perch (directory, spool, record with pid "BUSY", ready marker); an existing record is kept.
int setup(const Context& context, const std::string& id, const std::string& mode);

struct PollOptions {
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout_ms = 500;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval_secs;
};
// Waits for messages (printing them framed, exit 0), fires due alarms, prints PULSE_TRIGGER after the pulse
// interval (exit 0); SIGTERM/SIGINT release the listener and exit 1.
int poll(const Context& context, const PollOptions& options);

// Spools standard input for the target, then wakes its listener unless deferred.
int send(const Context& context, const std::string& target, const std::optional<std::string>& from, const std::optional<std::string>& reply_to,
         bool deferred);
// The deprecated form of send: sends standard input to `sender` as `my_id`, after a warning naming send.
int reply(const Context& context, const std::string& sender, const std::optional<std::string>& my_id);
// Listens on `from`'s perch, sends, and waits for the first reply. Without `from`, the one perch of the session
// VORN_SESSION_ID is used; none or several are a usage error.
int ring(const Context& context, const std::string& target, const std::optional<std::string>& from);

// Stores the alarm, then confirms on stderr with the due time, the time left in words and the body as stored;
// warns when one of the command's own options ended up in the body words.
int new_alarm(const Context& context, const std::string& self_id, const std::string& time_spec,
              const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& words);

int list(const Context& context, bool online_only);
int list_working(const Context& context, const std::optional<std::string>& parent_id);
int whoami(const Context& context);
// Either one perch or --all; both or neither is a usage error.
int stop(const Context& context, const std::optional<std::string>& id, bool all);
// Removes the perches of the session (the argument, else VORN_SESSION_ID), each named on stderr. At a terminal
// (standard input) neither is a usage error, and a session without perches is said so; otherwise, as the host's
// hook, it says nothing then.
int cleanup_session(const Context& context, const std::optional<std::string>& session_id);
int doctor(const Context& context, bool fix);

}  // namespace vorn::commands
