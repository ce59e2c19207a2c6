// The waiter behind hook-check for Stop and SessionStart: the host runs it in the background, and when mail comes
// for the session's perch it writes the messages to standard error and exits 2, which wakes the idle session.
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/delivery.hpp"
#include "common/perch_files.hpp"
#include "hooks/hooks.hpp"
#include "hooks/support.hpp"
#include "ops/perches.hpp"
#include "ops/wait.hpp"
#include "platform/platform.hpp"
#include "vorn/session.hpp"

namespace vorn::hooks {
namespace {

using common::perch_files::PerchDir;

// How long the waiter started with a session looks for the session's perch before it gives up.
constexpr std::chrono::milliseconds kStartPatience{3000};
// The host's protocol: exit 2 wakes the session with what the hook wrote to standard error.
constexpr int kWakeSession = 2;

// Only an interactive host waits for its Stop hook to wake it; a print-mode run would wait out the hook for
// nothing, so anything but an interactive session ends at once.
bool interactive_host(const Context& context) { return context.host.entrypoint == "cli"; }

// Writes the frames to standard error: the host hands that text to the model as it wakes the session.
platform::Result<void> write_wake_text(const std::vector<common::delivery::Message>& messages) {
    return platform::write_stderr(common::delivery::framed_lines(messages));
}

}  // namespace

// Exit 2 tells the host to wake the session with what the hook wrote to standard error, so it is given only when
// mail was written there; every failure ends with 0, which the host takes quietly.
int wait_for_the_session(const Context& context, const HookPayload& payload) {
    if (!interactive_host(context) || !context.home) return 0;
    const auto vornery = context.vornery();
    auto perches = session::perches_of(*payload.session_id, vornery);
    // At session start the session's other hook may still be carrying its perches over from a cleared session.
    if (payload.hook_event_name == "SessionStart") {
        for (auto until = Clock::now() + kStartPatience; session::primary(perches) == nullptr && Clock::now() < until;) {
            if (platform::stop_wait(std::chrono::milliseconds(100))) return 0;
            perches = session::perches_of(*payload.session_id, vornery);
        }
    }
    const auto* perch = session::primary(perches);
    if (perch == nullptr) return 0;
    const std::string id = perch->id;
    // The host may stop reading before the waiter ends: a write to it then fails and the mail stays waiting.
    platform::ignore_broken_pipes();
    platform::install_stop_signals();
    auto claim = ops::claim_listener(context, id, ops::Patience::None);
    if (!claim) return 0;  // someone already listens: they deliver
    const PerchDir files(vornery, id);
    auto marker_file = files.host_waits();
    (void)files.mark_host_waits(platform::process_id());
    struct Unmark {
        std::filesystem::path path;
        ~Unmark() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } unmark{marker_file};
    // Named in the record as a poll is: `list` shows the waiter, and `stop` and session cleanup can prove it is the
    // perch's listener and end it.
    if (!ops::record_listener(context, id, {})) {
        hook_line("cannot record the waiter in the record of " + id);
        return 0;
    }
    auto base = ops::base_wait(500);
    auto listener = ops::listen(context, id, base);
    if (!listener) {
        hook_line(listener.error().message);
        ops::release_record(context, id);
        return 0;
    }
    auto waited = ops::wait_for_mail(context, *listener, id, base, std::nullopt, write_wake_text,
                                     [](std::string_view line) { hook_line(line); });
    if (!waited) hook_line(waited.error().message);
    return waited && *waited == ops::Waited::Delivered ? kWakeSession : 0;
}

}  // namespace vorn::hooks
