#include "dispatch.hpp"

#include "common/vornery.hpp"
#include "platform/platform.hpp"
#include "vorn/commands.hpp"

namespace dispatch {
namespace {

namespace cmd = vorn::commands;

int not_available(std::string_view name) {
    platform::err_line("vorn: '" + std::string(name) + "' is not available in this build");
    return cmd::kExitFailure;
}

// Runs a handler that works below the home once the home and its vornery directory are there. A home that cannot
// be had is a configuration problem, reported here before the handler touches anything, not a stop half-way.
template <class Handler>
int with_home(Handler handler) {
    auto vornery = common::vornery::resolve_vornery_dir();
    if (!vornery) {
        const auto& error = vornery.error();
        platform::err_line("vorn: " + (error.kind == platform::ErrorKind::NotFound ? platform::home_hint() : error.message));
        return cmd::kExitConfig;
    }
    return handler();
}

struct Runner {
    int operator()(const cli::Setup& c) const { return with_home([&] { return cmd::setup(c.id, c.mode); }); }
    int operator()(const cli::Poll& c) const {
        return with_home([&] {
            return cmd::poll({c.id, c.mode, c.setup, c.live, c.psyche, c.timeout, c.session_id, c.pulse_interval});
        });
    }
    int operator()(const cli::Send& c) const {
        return with_home([&] { return cmd::send(c.target, c.from, c.reply_to, c.deferred); });
    }
    int operator()(const cli::Ring& c) const { return with_home([&] { return cmd::ring(c.target, c.from); }); }
    int operator()(const cli::Reply& c) const {
        return with_home([&] {
            platform::err_line("vorn: `reply` is deprecated; use `vorn send " + c.sender + " [MY_ID]`");
            return cmd::send(c.sender, c.my_id, std::nullopt, false);
        });
    }
    int operator()(const cli::NewAlarm& c) const {
        return with_home([&] { return cmd::new_alarm(c.self_id, c.time_spec, c.message_file, c.message); });
    }
    int operator()(const cli::List& c) const { return with_home([&] { return cmd::list(c.online); }); }
    int operator()(const cli::ListWorking& c) const { return with_home([&] { return cmd::list_working(c.self_id); }); }
    int operator()(const cli::Whoami&) const { return with_home([&] { return cmd::whoami(); }); }
    int operator()(const cli::Stop& c) const { return with_home([&] { return cmd::stop(c.id, c.all); }); }
    int operator()(const cli::CleanupSession& c) const {
        return with_home([&] { return cmd::cleanup_session(c.session_id); });
    }
    int operator()(const cli::Doctor& c) const { return with_home([&] { return cmd::doctor(c.fix); }); }
    // Hooks find or skip the home themselves: a session that never used vorn must not get one created.
    int operator()(const cli::HookPrompt&) const { return cmd::hook_prompt(); }
    int operator()(const cli::HookCheck&) const { return cmd::hook_check(); }
    int operator()(const cli::HookIdle&) const { return cmd::hook_idle(); }
    int operator()(const cli::HookSubagentStart&) const { return cmd::hook_subagent_start(); }
    int operator()(const cli::HookSubagentStop&) const { return cmd::hook_subagent_stop(); }
    int operator()(const cli::PluginSessionStart&) const { return cmd::plugin_session_start(); }
    int operator()(const cli::SessionResume&) const { return cmd::session_resume(); }
    int operator()(const cli::Live& c) const {
        return std::visit([](const auto& sub) { return not_available("live " + std::string(std::decay_t<decltype(sub)>::kName)); },
                          c.command);
    }
    template <class T>
    int operator()(const T&) const {
        return not_available(T::kName);
    }
};

}  // namespace

int run(const cli::Cli& cli) {
    if (!cli.command) return cmd::kExitUsage;
    return std::visit(Runner{}, *cli.command);
}

}  // namespace dispatch
