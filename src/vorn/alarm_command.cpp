// new-alarm: check the time and the body, append the entry under the pulse file's lock, wake the perch so its
// loop re-reads the file, and say when the alarm is due. A refused alarm leaves the pulse file as it was.
#include "common/listener.hpp"
#include "common/vornery.hpp"
#include "platform/platform.hpp"
#include "vorn/alarm_cache.hpp"
#include "vorn/commands.hpp"
#include "vorn/new_alarm.hpp"
#include "vorn/perch.hpp"
#include "vorn/pulse_store.hpp"

namespace vorn::commands {

int new_alarm(const std::string& self_id, const std::string& time_spec,
              const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& words) {
    if (!perch::check_id(self_id)) return kExitFailure;
    if (!perch::require(self_id)) return kExitFailure;
    auto due = new_alarm::parse_time_spec(time_spec);
    if (!due) {
        platform::err_line("NEW-ALARM-INVALID: " + due.error());
        return kExitFailure;
    }
    auto body = new_alarm::resolve_body(words, message_file);
    if (!body) {
        platform::err_line(body.error());
        return kExitFailure;
    }
    if (new_alarm::is_msys_mangled(*body)) {
        platform::err_line("NEW-ALARM-INVALID: the body looks like a path an MSYS shell rewrote: '" + *body +
                           "'; pass it with --message-file or on standard input");
        return kExitFailure;
    }

    auto path = new_alarm::pulse_file(self_id);
    {
        auto lock = platform::FileLock::acquire(pulse_lock_file(path));
        if (!lock) {
            platform::err_line("vorn: cannot lock the pulse file of " + self_id + ": " + lock.error().message);
            return kExitFailure;
        }
        // A firing that a killed poll left half done is finished first, so that its journal can never be
        // mistaken for the alarm added here. Its own errors are reported; adding goes on regardless.
        (void)complete_interrupted_firing(self_id, path);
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
            platform::err_line("vorn: could not write the pulse file " + path.string() + ": " + saved.error().message);
            return kExitFailure;
        }
    }
    (void)common::listener::wake(self_id, "", common::vornery::vornery_dir());
    auto in = *due - new_alarm::now_secs();
    platform::out_line("alarm for " + self_id + " due at " + platform::format_local(*due, "%Y-%m-%dT%H:%M:%S%:z") +
                       (in > 0 ? " (in " + std::to_string(in) + "s)" : " (due now)"));
    return kExitOk;
}

}  // namespace vorn::commands
