#include "dispatch.hpp"

#include <type_traits>
#include <variant>

#include "cli/table.hpp"
#include "common/context.hpp"
#include "platform/platform.hpp"
#include "commands/commands.hpp"
#include "hooks/hooks.hpp"

namespace dispatch {
namespace {

namespace cmd = vorn::commands;
namespace hooks = vorn::hooks;

int not_available(const cli::CliCommand& command) {
    platform::err_line("vorn: '" + cli::command_path(command) + "' is not available in this build");
    return cmd::kExitFailure;
}

template <class... T>
struct Types {};

// The records this build parses but does not run. Every other record has its overload in Runner, which has no
// catch-all: the static_asserts below place each record in exactly one of the two, so a record added to the
// grammar does not compile until it is given a handler or listed here.
using NotInBuild =
    Types<cli::ZoqSetup, cli::Reboot, cli::Signoff, cli::Stash, cli::PsycheWrapper, cli::SpineWrapper, cli::TouchWrapper,
          cli::EchoCommune, cli::live::Start, cli::live::Stop, cli::live::List, cli::live::Commune, cli::live::PulseWait,
          cli::live::ListPsyches, cli::live::ContextSave, cli::live::PsycheDownload, cli::live::ClearPsyche,
          cli::live::Revive, cli::live::BootSpine, cli::live::Signoff, cli::live::AmendSignoff>;

template <class T, class... U>
constexpr bool listed(Types<U...>) {
    return (std::is_same_v<T, U> || ...);
}

using common::context::Context;
using common::context::HomeMode;

// Runs a handler that works below the home with the context resolved once, the home made when missing. A home
// that cannot be had is a configuration problem, reported here before the handler touches anything, not a stop
// half-way.
template <class Handler>
int with_home(Handler handler) {
    auto context = common::context::from_environment(HomeMode::Create);
    if (!context) {
        const auto& error = context.error();
        platform::err_line("vorn: " + (error.kind == platform::ErrorKind::NotFound ? platform::home_hint() : error.message));
        return cmd::kExitConfig;
    }
    return handler(*context);
}

// A hook never fails towards the host: whatever escapes it ends in a quiet exit 0, said on stderr only when
// tracing. Hooks find the home or skip it: a session that never used vorn must not get one created.
template <class Handler>
int as_hook(Handler handler) {
    // ExistingOnly never fails: without a home the context simply has none.
    auto context = common::context::from_environment(HomeMode::ExistingOnly)
                       .value_or(common::context::from_environment_without_home());
    try {
        return handler(context);
    } catch (const std::exception& e) {
        if (context.trace) platform::err_line(std::string("vorn hook: failed: ") + e.what());
    } catch (...) {
        if (context.trace) platform::err_line("vorn hook: failed");
    }
    return cmd::kExitOk;
}

struct Runner {
    int operator()(const cli::Setup& c) const {
        return with_home([&](const Context& x) { return cmd::setup(x, c.id, c.mode); });
    }
    int operator()(const cli::Poll& c) const {
        return with_home([&](const Context& x) {
            return cmd::poll(x, {c.id, c.mode, c.setup, c.live, c.psyche, c.timeout, c.session_id, c.pulse_interval});
        });
    }
    int operator()(const cli::Send& c) const {
        return with_home([&](const Context& x) { return cmd::send(x, c.target, c.from, c.reply_to, c.deferred); });
    }
    int operator()(const cli::Ring& c) const {
        return with_home([&](const Context& x) { return cmd::ring(x, c.target, c.from); });
    }
    int operator()(const cli::Reply& c) const {
        return with_home([&](const Context& x) { return cmd::reply(x, c.sender, c.my_id); });
    }
    int operator()(const cli::NewAlarm& c) const {
        return with_home(
            [&](const Context& x) { return cmd::new_alarm(x, c.self_id, c.time_spec, c.message_file, c.message); });
    }
    int operator()(const cli::List& c) const {
        return with_home([&](const Context& x) { return cmd::list(x, c.online); });
    }
    int operator()(const cli::ListWorking& c) const {
        return with_home([&](const Context& x) { return cmd::list_working(x, c.self_id); });
    }
    int operator()(const cli::Whoami&) const { return with_home([&](const Context& x) { return cmd::whoami(x); }); }
    int operator()(const cli::Stop& c) const {
        return with_home([&](const Context& x) { return cmd::stop(x, c.id, c.all); });
    }
    int operator()(const cli::CleanupSession& c) const {
        // Without an argument and with a payload on stdin it is the host's SessionEnd hook.
        if (!c.session_id) {
            if (auto hooked = hooks::payload_from_stdin()) {
                return as_hook([&](const Context& x) { return hooks::session_end(x, *hooked); });
            }
        }
        return with_home([&](const Context& x) { return cmd::cleanup_session(x, c.session_id); });
    }
    int operator()(const cli::Doctor& c) const {
        return with_home([&](const Context& x) { return cmd::doctor(x, c.fix); });
    }
    int operator()(const cli::HookPrompt&) const { return as_hook(hooks::hook_prompt); }
    int operator()(const cli::HookCheck&) const { return as_hook(hooks::hook_check); }
    int operator()(const cli::HookIdle&) const { return as_hook(hooks::hook_idle); }
    int operator()(const cli::HookSubagentStart&) const { return as_hook(hooks::hook_subagent_start); }
    int operator()(const cli::HookSubagentStop&) const { return as_hook(hooks::hook_subagent_stop); }
    int operator()(const cli::PluginSessionStart&) const { return as_hook(hooks::plugin_session_start); }
    int operator()(const cli::SessionResume&) const { return as_hook(hooks::session_resume); }
    int operator()(const cli::Live& c) const;
    // The command line as parsed, for naming a command this build does not run.
    const cli::CliCommand& command;
};

template <class T>
int run_one(const Runner& runner, const T& record) {
    if constexpr (listed<T>(NotInBuild{})) {
        return not_available(runner.command);
    } else {
        return runner(record);
    }
}

int Runner::operator()(const cli::Live& c) const {
    return std::visit([&](const auto& sub) { return run_one(*this, sub); }, c.command);
}

template <class V>
struct Placed;
template <class... T>
struct Placed<std::variant<T...>> {
    static constexpr bool value = ((std::is_invocable_v<const Runner&, const T&> != listed<T>(NotInBuild{})) && ...);
};
static_assert(Placed<cli::CliCommand>::value, "each command record needs a handler in Runner or a place in NotInBuild");
static_assert(Placed<cli::LiveCommand>::value, "each live record needs a handler in Runner or a place in NotInBuild");

template <class T>
cli::CliCommand as_command(const T& record) {
    if constexpr (requires { cli::LiveCommand(std::in_place_type<T>, record); }) {
        return cli::Live{cli::LiveCommand(std::in_place_type<T>, record)};
    } else {
        return cli::CliCommand(std::in_place_type<T>, record);
    }
}

template <class... T>
std::vector<std::string> paths_of(Types<T...>) {
    return {cli::command_path(as_command(T{}))...};
}

}  // namespace

int run(const cli::Cli& cli) {
    if (!cli.command) return cmd::kExitUsage;
    Runner runner{*cli.command};
    return std::visit([&](const auto& record) { return run_one(runner, record); }, *cli.command);
}

std::vector<std::string> not_in_build() { return paths_of(NotInBuild{}); }

}  // namespace dispatch
