#include "vorn_main.hpp"

#include <exception>

#include "cli/parse.hpp"
#include "common/vornery.hpp"
#include "dispatch.hpp"
#include "platform/platform.hpp"
#include "commands/commands.hpp"

int vorn_main(int argc, char** argv) {
    platform::reserve_standard_streams();
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = cli::parse(args);
    // Only help names what this build does not run; the list is made when help is shown.
    if (!parsed && (parsed.error().kind == cli::ParseError::Kind::Help ||
                    parsed.error().kind == cli::ParseError::Kind::MissingSubcommand)) {
        parsed = cli::parse(args, dispatch::not_in_build());
    }
    if (!parsed) {
        const auto& error = parsed.error();
        if (error.is_usage_error()) {
            platform::err_text(error.message);
            return vorn::commands::kExitUsage;
        }
        platform::out_text(error.message);
        return vorn::commands::kExitOk;
    }
    try {
        return dispatch::run(*parsed);
    } catch (const common::vornery::HomeStop& stop) {
        // A home that cannot be had is the user's to fix, not a fault of vorn.
        platform::err_line("vorn: " + (stop.unnamed() ? platform::home_hint() : std::string(stop.what())));
        return vorn::commands::kExitConfig;
    } catch (const platform::Stop& stop) {
        platform::err_line(std::string("vorn: ") + stop.what());
        return vorn::commands::kExitInternal;
    } catch (const std::exception& e) {
        platform::err_line(std::string("vorn: internal error: ") + e.what());
        return vorn::commands::kExitInternal;
    }
}
