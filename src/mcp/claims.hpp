// The perches a vorn-mcp process claimed for its agent. Each claim holds the perch's one listener for the life of
// the process (so a `vorn send` rings here), names this process in the perch's record, and has a watcher thread
// that wakes on the listener's frames, fires the perch's due alarms into its spool and keeps a summary of the mail
// that waits. Waiting reads only that summary: nothing here marks a message delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace vorn::mcp {

// What waits for one or more perches: every live, undelivered message of either kind.
struct Summary {
    std::int64_t waiting = 0;
    std::vector<std::string> senders;  // distinct, in order of their oldest waiting message; "" for anonymous mail
};

// "3 messages for alpha from bob and carol"; "" when nothing waits.
std::string describe(const Summary& summary, const std::vector<std::string>& perches);

class Claims {
public:
    // Called from a watcher thread when new mail came for `perch`: `fresh` counts the messages not announced before.
    using NewMail = std::function<void(const std::string& perch, const Summary& all, std::int64_t fresh)>;

    // `new_mail` may be empty.
    Claims(common::context::Context context, NewMail new_mail);
    Claims(const Claims&) = delete;
    Claims& operator=(const Claims&) = delete;
    // Releases every claim.
    ~Claims();

    struct Claimed {
        std::string perch;
        bool created = false;                   // the perch did not exist before
        std::optional<std::string> session_id;  // the session its record now names
        bool already = false;                   // this process had claimed it before
    };
    // Sets the perch up when missing, takes its listener and records this process and the session in its record.
    // Refused (nothing changed) when the id is invalid, another listener holds the perch, or its record names
    // another session (a perch bound to no session is taken and bound to `session_id`).
    platform::Result<Claimed> claim(const std::string& id, const std::optional<std::string>& session_id,
                                    const std::string& mode);

    bool has(const std::string& id) const;
    // In the order claimed.
    std::vector<std::string> ids() const;

    // Reads the spools of `ids` again now and gives what waits there together. refresh and wait may run on any
    // thread, but not once release_all has begun (a server joins its calls first).
    Summary refresh(const std::vector<std::string>& ids);
    // Until mail waits for any of `ids`, `deadline` passes or `stop()` is true (checked at least every `tick`, when
    // `on_tick` runs too, and whenever interrupt() is called). Gives what waits then.
    Summary wait(const std::vector<std::string>& ids, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& stop, std::chrono::milliseconds tick, const std::function<void()>& on_tick);
    // Wakes every wait so that it looks at its stop condition.
    void interrupt();
    // Ends the watchers, lets go of the listeners and writes "BUSY" back into the records. Idempotent.
    void release_all();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::mcp
