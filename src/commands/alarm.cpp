// new-alarm on the command line. Every line goes to standard error: the command has no result to print, only its
// status and a confirmation that says what was stored and when it is due.
#include "commands/commands.hpp"
#include "ops/alarm.hpp"
#include "platform/platform.hpp"
#include "vorn/alarm_echo.hpp"
#include "vorn/status_line.hpp"

namespace vorn::commands {

// Storing is left to ops::set_alarm; this handler only turns its result into stderr lines and an
// exit status. Nothing is confirmed unless the call succeeded.
int new_alarm(const Context& context, const std::string& self_id, const std::string& time_spec,
              const std::optional<std::filesystem::path>& message_file, const std::vector<std::string>& words) {
    auto set = ops::set_alarm(context, {self_id, time_spec, message_file, words});
    if (!set) {
        const auto& message = set.error().error.message;
        // The kind picks both the prefix and the status: Perch defers to failed(), which may give
        // 64, 78 or 1, Clock gives 70, Home 78, and the others 1.
        switch (set.error().kind) {
            case ops::AlarmError::Kind::Perch: return failed(set.error().error);
            case ops::AlarmError::Kind::Refused: platform::err_line("NEW-ALARM-INVALID: " + message); return kExitFailure;
            case ops::AlarmError::Kind::Body: platform::err_line(message); return kExitFailure;
            case ops::AlarmError::Kind::Clock: platform::err_line("vorn: " + message); return kExitInternal;
            case ops::AlarmError::Kind::Home: platform::err_line("vorn: " + message); return kExitConfig;
            case ops::AlarmError::Kind::Failed: status_line::error(message); return kExitFailure;
        }
        // Reached only if the kind matches no case above.
        return kExitFailure;
    }
    using Firing = ops::AlarmSet::Firing;
    // Signed, and measured against the result's own now: due 1000 with now 1090 gives -90, an
    // alarm already past due.
    auto in = set->due - set->now;
    std::string firing;
    switch (set->firing) {
        case Firing::AtOnce: firing = ": fires at once"; break;
        case Firing::AtOnceIfListening:
            firing = ": fires at once if " + self_id + " is listening (not verified), else when it next polls";
            break;
        case Firing::AtNextPoll: firing = ": fires when " + self_id + " next polls"; break;
    }
    // The conditional binds looser than +, so the firing text joins only the due-now and past-due
    // wordings; a future alarm reads just "in ...".
    std::string when = in > 0 ? "in " + alarm_echo::duration_words(in)
                     : (in == 0 ? std::string("due now") : alarm_echo::duration_words(in) + " ago") + firing;
    status_line::done("alarm set for " + self_id, " at " + platform::format_local(set->due, "%Y-%m-%dT%H:%M:%S%:z") +
                                                      " (" + when + "): \"" + alarm_echo::preview(set->body) + "\"");
    // The alarm is already stored by now, so a swallowed option only warns and the status stays
    // kExitOk.
    if (auto option = alarm_echo::swallowed_option(words)) {
        status_line::warning("\"" + *option + "\" was stored as body text, not taken as an option: options go "
                             "before the first body word");
    }
    return kExitOk;
}

}  // namespace vorn::commands
