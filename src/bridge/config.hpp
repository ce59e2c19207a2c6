// vorn-bridge's settings, from environment variables only. Secrets stay in files: the server's address may not
// carry a user or password, a credentials file or private key that others may read is refused, and a server that
// is not on this machine is only spoken to over TLS.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace bridge {

using platform::Result;

// Reads one environment variable; empty when it is not set.
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

inline constexpr const char* kDefaultUrl = "nats://127.0.0.1:4222";

struct Config {
    std::string url;                 // VORN_NATS_URL: one server, or several separated by commas
    bool tls = false;                // a tls:// address, or a certificate authority given
    std::optional<std::filesystem::path> ca;     // VORN_NATS_CA
    std::optional<std::filesystem::path> cert;   // VORN_NATS_CERT (with VORN_NATS_KEY)
    std::optional<std::filesystem::path> key;    // VORN_NATS_KEY
    std::optional<std::filesystem::path> creds;  // VORN_NATS_CREDS, NATS's own credentials file
    std::string machine;             // VORN_MACHINE, else the first label of the host name
};

// The settings, checked; the error (kind Config) names the variable and what to do. `host_name` is the system's.
Result<Config> load(const EnvReader& env, const std::optional<std::string>& host_name);

// The user name in a NATS credentials file's user JWT; empty when the file holds none that can be read.
std::optional<std::string> credentials_user(const std::string& file_text);

}  // namespace bridge
