#include "dispatch.hpp"

#include "platform/platform.hpp"

namespace dispatch {
namespace {

int not_available(std::string_view name) {
    platform::err_line("vorn: '" + std::string(name) + "' is not available in this build");
    return kExitFailure;
}

}  // namespace

int run(const cli::Cli& cli) {
    if (!cli.command) return kExitUsage;
    return std::visit(
        [](const auto& command) -> int {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, cli::Live>) {
                return std::visit([](const auto& sub) { return not_available(std::string("live ") + std::string(std::decay_t<decltype(sub)>::kName)); },
                                  command.command);
            } else {
                return not_available(T::kName);
            }
        },
        *cli.command);
}

}  // namespace dispatch
