#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bridge/config.hpp"
#include "check/fixtures.hpp"
#include "check/harness.hpp"

namespace bridge::tests {
namespace {

using Env = std::map<std::string, std::string>;

Result<Config> load_with(const Env& env, std::optional<std::string> host = "laptop.example.org") {
    return load([&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }, host);
}

std::filesystem::path write(const std::filesystem::path& file, const std::string& text,
                            std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write) {
    std::ofstream(file) << text;
    std::filesystem::permissions(file, perms);
    return file;
}

// A credentials file as NATS writes it, for a user JWT whose claims are `claims` (the signature is not read).
std::string credentials(const std::string& claims) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string encoded;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : claims) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            encoded.push_back(digits[(buffer >> bits) & 63]);
        }
    }
    if (bits > 0) encoded.push_back(digits[(buffer << (6 - bits)) & 63]);
    return "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ." + encoded +
           ".c2ln\n------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\nSUAX\n"
           "------END USER NKEY SEED------\n";
}

}  // namespace

// Defaults: the local server, and the host name's first label as the machine.
VORN_CASE(bridge, the_defaults_are_the_local_server_and_the_host_name) {
    auto config = load_with({});
    CHECK(config.has_value(), config.error().message);
    CHECK_EQ(config->url, std::string(kDefaultUrl));
    CHECK_EQ(config->machine, std::string("laptop"));
    CHECK(!config->tls);
    auto named = load_with({{"VORN_MACHINE", "build-1"}}, std::nullopt);
    CHECK(named.has_value() && named->machine == "build-1");
    CHECK(!load_with({}, std::nullopt).has_value());
}

// Each setting that would leak a secret, speak in the clear across the network, or name no machine is refused
// with the variable it concerns.
VORN_CASE(bridge, unsafe_or_malformed_settings_are_refused) {
    check::only_on({"linux"}, "the bridge runs on Linux only, and Windows files have no group or others to read them");
    check::ScratchDir dir;
    const auto ca = write(dir.path() / "ca.pem", "ca").string();
    const auto key_open = write(dir.path() / "open.key", "key", std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::group_read).string();
    const auto key = write(dir.path() / "client.key", "key").string();
    const auto cert = write(dir.path() / "client.pem", "cert").string();
    const struct {
        Env env;
        const char* refusal;  // empty: accepted
    } rows[] = {
        {{{"VORN_NATS_URL", "nats://bridge:secret@127.0.0.1:4222"}}, "credentials file"},
        {{{"VORN_NATS_URL", "nats://token@127.0.0.1"}}, "carries a user or password"},
        {{{"VORN_NATS_URL", "nats://nats.example.org:4222"}}, "over TLS"},
        {{{"VORN_NATS_URL", "nats://127.0.0.1:4222,nats://10.0.0.2:4222"}}, "10.0.0.2 is not on this machine"},
        {{{"VORN_NATS_URL", "tls://nats.example.org:4222"}}, ""},
        {{{"VORN_NATS_URL", "nats://nats.example.org"}, {"VORN_NATS_CA", ca}}, ""},
        {{{"VORN_NATS_URL", "nats://[::1]:4222"}}, ""},
        {{{"VORN_NATS_URL", "nats://127.1.2.3:4222"}}, ""},
        {{{"VORN_NATS_URL", "nats://127.example.org:4222"}}, "127.example.org is not on this machine"},
        {{{"VORN_NATS_URL", "nats://127.0.0.256"}}, "not on this machine"},
        {{{"VORN_NATS_URL", "http://127.0.0.1"}}, "not a scheme"},
        {{{"VORN_NATS_URL", "nats://127.0.0.1,"}}, "an empty server"},
        {{{"VORN_NATS_URL", "tls://h"}, {"VORN_NATS_CERT", cert}}, "go together"},
        {{{"VORN_NATS_URL", "tls://h"}, {"VORN_NATS_CERT", cert}, {"VORN_NATS_KEY", key_open}}, "chmod 600"},
        {{{"VORN_NATS_URL", "tls://h"}, {"VORN_NATS_CERT", cert}, {"VORN_NATS_KEY", key}}, ""},
        {{{"VORN_NATS_CERT", cert}, {"VORN_NATS_KEY", key}}, "use a tls:// address"},
        {{{"VORN_NATS_CA", (dir.path() / "missing.pem").string()}}, "VORN_NATS_CA: no file"},
        {{{"VORN_MACHINE", "a.b"}}, "VORN_MACHINE: 'a.b' is not a valid name"},
        {{{"VORN_MACHINE", "x/.."}}, "not a valid name"},
    };
    for (const auto& row : rows) {
        auto got = load_with(row.env);
        const std::string expected = row.refusal;
        if (expected.empty()) {
            CHECK(got.has_value(), got.error().message);
        } else {
            CHECK(!got.has_value() && got.error().kind == platform::ErrorKind::Config, expected);
            if (!got) CHECK(got.error().message.find(expected) != std::string::npos, got.error().message);
        }
    }
}

// A credentials file must be its owner's alone, and may only speak for the machine it was made for.
VORN_CASE(bridge, a_credentials_file_is_private_and_names_this_machine) {
    check::only_on({"linux"}, "the bridge runs on Linux only, and Windows files have no group or others to read them");
    check::ScratchDir dir;
    const auto mine = write(dir.path() / "laptop.creds", credentials(R"({"name":"laptop","sub":"UABC"})")).string();
    const auto other = write(dir.path() / "server.creds", credentials(R"({"name":"server"})")).string();
    const auto shared = write(dir.path() / "shared.creds", credentials(R"({"name":"laptop"})"),
                              std::filesystem::perms::owner_read | std::filesystem::perms::others_read).string();
    CHECK(load_with({{"VORN_NATS_CREDS", mine}}).has_value());
    auto foreign = load_with({{"VORN_NATS_CREDS", other}});
    CHECK(!foreign.has_value() && foreign.error().message.find("belongs to 'server'") != std::string::npos);
    auto readable = load_with({{"VORN_NATS_CREDS", shared}});
    CHECK(!readable.has_value() && readable.error().message.find("chmod 600") != std::string::npos);
    CHECK(credentials_user(credentials(R"({"sub":"UABC"})")) == std::nullopt);
    CHECK(credentials_user("not a credentials file") == std::nullopt);
}

}  // namespace bridge::tests
