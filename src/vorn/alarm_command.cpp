// new-alarm: check the time and the body, append the entry under the pulse file's lock, wake the perch so its
// loop re-reads the file, and say what was stored and when it is due. A refused alarm leaves the pulse file as it
// was. Every line goes to standard error: the command has no result to print, only its status.
#include "common/clock.hpp"
#include "common/wake.hpp"
#include "platform/platform.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn/alarm_echo.hpp"
#include "vorn/commands.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/perch.hpp"
#include "vorn/pulse_store.hpp"
#include "vorn/status_line.hpp"

namespace vorn::commands {

int new_alarm(const Context& context, const std::string& self_id, const std::string& time_spec,
              const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& words) {
    if (auto valid = perch::valid_id(self_id, "<SELF_ID>"); !valid) return failed(valid.error());
    if (auto known = perch::existing(context, self_id); !known) return failed(known.error());
    // One clock reading for the due time and the "in …" of the confirmation, so "+1h30m" says "in 1h 30m".
    auto clock = common::clock::now();
    if (!clock) {
        platform::err_line("vorn: " + clock.error().message);
        return kExitInternal;
    }
    const auto now = *clock;
    auto due = new_alarm::due_time(time_spec, now);
    if (!due) {
        platform::err_line("NEW-ALARM-INVALID: " + due.error().message);
        return kExitFailure;
    }
    auto body = new_alarm::alarm_body(words, message_file);
    if (!body) {
        platform::err_line(body.error().message);
        return kExitFailure;
    }
    if (new_alarm::is_msys_mangled(*body)) {
        platform::err_line("NEW-ALARM-INVALID: the body looks like a path an MSYS shell rewrote: '" + *body +
                           "'; pass it with --message-file or on standard input");
        return kExitFailure;
    }

    auto pulses = common::context::ensure_dir(context.home->pulses(), "Failed to create pulse directory");
    if (!pulses) {
        platform::err_line("vorn: " + pulses.error().message);
        return kExitConfig;
    }
    auto path = new_alarm::pulse_file_in(*pulses, self_id);
    {
        auto lock = platform::FileLock::acquire(pulse_lock_file(path));
        if (!lock) {
            status_line::error("cannot lock the pulse file of " + self_id + ": " + lock.error().message);
            return kExitFailure;
        }
        // A firing that a killed poll left half done is finished first, so that its journal can never be
        // mistaken for the alarm added here. Its own errors are reported; adding goes on regardless.
        (void)complete_interrupted_firing(self_id, context.vornery(), path);
        std::vector<new_alarm::PulseEntry> entries;
        if (auto loaded = pulse_store::load(path)) {
            // Rewriting would drop what could not be read: leave the file to whoever can mend it.
            if (loaded->skipped > 0) {
                platform::err_line("NEW-ALARM-INVALID: the pulse file " + path.string() + " holds " +
                                   std::to_string(loaded->skipped) +
                                   " element(s) that are not alarms; fix or remove it");
                return kExitFailure;
            }
            entries = std::move(loaded->entries);
        } else if (loaded.error().kind != platform::ErrorKind::NotFound) {
            platform::err_line("NEW-ALARM-INVALID: the pulse file " + path.string() + " is unreadable or malformed (" +
                               loaded.error().message + "); fix or remove it");
            return kExitFailure;
        }
        entries.push_back({*due, *body});
        if (auto saved = pulse_store::save(path, entries); !saved) {
            status_line::error("could not write the pulse file " + path.string() + ": " + saved.error().message);
            return kExitFailure;
        }
    }
    // Only a running listener fires alarms; without one, a due alarm waits for the perch's next poll.
    auto woken = common::listener::wake(self_id, "", context.vornery());
    auto in = *due - now;
    // A listener whose holder the system cannot name may not be the perch's; the text does not claim it is.
    auto firing = !woken ? ": fires when " + self_id + " next polls"
                  : *woken == common::listener::Woken::Verified
                      ? std::string(": fires at once")
                      : ": fires at once if " + self_id + " is listening (not verified), else when it next polls";
    std::string when = in > 0 ? "in " + alarm_echo::duration_words(in)
                     : (in == 0 ? std::string("due now") : alarm_echo::duration_words(in) + " ago") + firing;
    status_line::done("alarm set for " + self_id, " at " + platform::format_local(*due, "%Y-%m-%dT%H:%M:%S%:z") +
                                                      " (" + when + "): \"" + alarm_echo::preview(*body) + "\"");
    if (auto option = alarm_echo::swallowed_option(words)) {
        status_line::warning("\"" + *option + "\" was stored as body text, not taken as an option: options go "
                             "before the first body word");
    }
    return kExitOk;
}

}  // namespace vorn::commands
