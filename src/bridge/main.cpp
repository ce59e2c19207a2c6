// The vorn-bridge executable: this machine's perches reach perches on other machines through a NATS JetStream
// server. Configured by environment variables only.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/certificate.hpp"
#include "bridge/config.hpp"
#include "cli/cli.hpp"
#include "common/context.hpp"
#include "common/id_validate.hpp"
#include "platform/host_name.hpp"
#include "platform/platform.hpp"

namespace {

// The first line must stay a complete synopsis ending in a newline, because the
// unexpected-argument error prints only that line.
constexpr std::string_view kUsage =
    "Usage: vorn-bridge [--create [--replicas N] MACHINE...]\n"
    "\n"
    "Carries mail between this machine's perches and perches on other machines through a NATS JetStream server.\n"
    "Runs until stopped (SIGTERM or SIGINT). One bridge per machine and user.\n"
    "\n"
    "Environment:\n"
    "  VORN_NATS_URL    the server (default nats://127.0.0.1:4222; tls:// for TLS); several separated by commas\n"
    "  VORN_NATS_CA     a certificate authority to trust (PEM)\n"
    "  VORN_NATS_CERT   a client certificate (PEM), with VORN_NATS_KEY its private key\n"
    "  VORN_NATS_CREDS  a NATS credentials file, readable by its owner only\n"
    "  VORN_MACHINE     this machine's name (default: the first label of the host name)\n"
    "\n"
    "Options:\n"
    "      --create MACHINE...  make the stream, consumer and directory each machine needs, then exit (for an\n"
    "                           administrator's credential, where machines may not make their own)\n"
    "      --replicas N         with --create: keep each stream on N servers of a cluster (1 to 5; default 1)\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

}  // namespace

// Returns 64 for a bad command line, 78 for a configuration, certificate or home problem, 70 for
// an exception that reaches this level, and otherwise whatever `bridge::create` or `bridge::run`
// returns. The arguments are read before the environment, so help and version work with nothing
// configured.
int main(int argc, char** argv) {
    platform::reserve_standard_streams();
    bridge::keep_openssl_until_exit();
    // Unset means an ordinary run. Set but still empty means `--create` was seen and no machine
    // name has followed yet.
    std::optional<std::vector<std::string>> create;
    int replicas = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Recognised only after `--create`; before it the option ends as an unexpected argument.
        // The test must come ahead of the machine-name branch, which would otherwise take
        // `--replicas` for a name.
        if (create && arg == "--replicas") {
            // A missing value becomes empty text, which the length test below refuses.
            const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
            // Exactly one digit is accepted: "3" becomes '3' - '0' = 3, "10" fails on its length
            // and "0" on its range.
            if (value.size() != 1 || value[0] < '1' || value[0] > '5') {
                platform::err_line("vorn-bridge: error: --replicas takes a number from 1 to 5");
                return 64;
            }
            replicas = value[0] - '0';
            ++i;
            continue;
        }
        // Once `--create` is given, every remaining argument except `--replicas` and its value is
        // a machine name, so even `--help` is checked as a name here instead of printing help.
        if (create) {
            if (!common::id_validate::validate_id(arg)) {
                platform::err_line("vorn-bridge: error: '" + std::string(arg) + "' is not a valid machine name");
                return 64;
            }
            create->emplace_back(arg);
            continue;
        }
        if (arg == "--create") {
            create.emplace();
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            platform::out_text(kUsage);
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            platform::out_line("vorn-bridge " + std::string(cli::kVersion));
            return 0;
        }
        platform::err_text("vorn-bridge: error: unexpected argument '" + std::string(arg) + "'\n\n" +
                           std::string(kUsage.substr(0, kUsage.find('\n') + 1)));
        return 64;
    }
    // This can only be judged after the loop, since the names follow the option.
    if (create && create->empty()) {
        platform::err_line("vorn-bridge: error: --create needs at least one MACHINE");
        return 64;
    }
    auto config = bridge::load([](const std::string& name) { return platform::env_utf8(name); }, platform::host_name());
    if (!config) {
        platform::err_line("vorn-bridge: " + config.error().message);
        return 78;
    }
    // A client certificate names the machine it was made for; the bridge speaks only as that machine.
    if (config->cert) {
        // The names must match exactly, including case. A mismatch stops the bridge before the
        // context below is asked for in `Create` mode.
        auto name = bridge::certificate_common_name(*config->cert);
        if (!name) {
            platform::err_line("vorn-bridge: VORN_NATS_CERT: no certificate with a common name in " + config->cert->string());
            return 78;
        }
        if (*name != config->machine) {
            platform::err_line("vorn-bridge: VORN_NATS_CERT was made for '" + *name + "', not for this machine '" +
                               config->machine + "' (VORN_MACHINE)");
            return 78;
        }
    }
    auto context = common::context::from_environment(common::context::HomeMode::Create);
    if (!context) {
        // A home that was not found gets the general hint on setting one; other failures show
        // their own message.
        platform::err_line("vorn-bridge: " + (context.error().kind == platform::ErrorKind::NotFound
                                                  ? platform::home_hint()
                                                  : context.error().message));
        return 78;
    }
    platform::ignore_broken_pipes();
    platform::install_stop_signals();
    // Both modes share this handler. It turns an exception derived from `std::exception` into a
    // logged line and an exit code instead of an abrupt termination.
    try {
        return create ? bridge::create(*config, *context, *create, replicas) : bridge::run(*config, *context);
    } catch (const std::exception& e) {
        platform::err_line(std::string("vorn-bridge: internal error: ") + e.what());
        return 70;
    }
}
