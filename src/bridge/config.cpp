#include "bridge/config.hpp"

#include <array>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/json.hpp"

namespace bridge {
namespace {

platform::Error config_error(std::string text) { return platform::Error{std::move(text), platform::ErrorKind::Config}; }

// The entries of a comma-separated list, blanks around each removed; empty entries are kept (and refused later).
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto comma = text.find(',', start);
        auto part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto first = part.find_first_not_of(" \t");
        auto last = part.find_last_not_of(" \t");
        parts.push_back(first == std::string::npos ? std::string() : part.substr(first, last - first + 1));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

struct Server {
    std::string scheme;
    std::string host;
};

// "scheme://host[:port]", the scheme nats or tls (none means nats). User information is refused: a password in the
// address would show in every place the address is shown.
Result<Server> parse_server(const std::string& url) {
    Server server{"nats", ""};
    std::string rest = url;
    if (auto sep = url.find("://"); sep != std::string::npos) {
        server.scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    }
    if (server.scheme != "nats" && server.scheme != "tls") {
        return std::unexpected(config_error("VORN_NATS_URL: '" + server.scheme +
                                            "' is not a scheme vorn-bridge speaks (nats:// or tls://)"));
    }
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    if (authority.find('@') != std::string::npos) {
        return std::unexpected(config_error(
            "VORN_NATS_URL carries a user or password; give them in a credentials file (VORN_NATS_CREDS) instead"));
    }
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::unexpected(config_error("VORN_NATS_URL: unbalanced '[' in " + url));
        server.host = authority.substr(1, close - 1);
    } else {
        server.host = authority.substr(0, authority.find(':'));
    }
    if (server.host.empty()) return std::unexpected(config_error("VORN_NATS_URL: no host in '" + url + "'"));
    return server;
}

// localhost, ::1, or an IPv4 address in 127.0.0.0/8 (four numbers, not a name that begins with "127.").
bool loopback(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    int parts = 0;
    std::string::size_type start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        auto part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255) {
            return false;
        }
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// A file that holds a secret: it must be there, and only its owner may read it.
Result<void> private_file(const std::filesystem::path& file, const char* variable) {
    std::error_code ec;
    auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::is_regular_file(status)) {
        return std::unexpected(config_error(std::string(variable) + ": no file at " + file.string()));
    }
    using std::filesystem::perms;
    if ((status.permissions() & (perms::group_read | perms::others_read)) != perms::none) {
        return std::unexpected(config_error(std::string(variable) + ": " + file.string() +
                                            " can be read by others than its owner; make it private (chmod 600)"));
    }
    return {};
}

Result<void> present_file(const std::filesystem::path& file, const char* variable) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return std::unexpected(config_error(std::string(variable) + ": no file at " + file.string()));
    }
    return {};
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '-' || c == '+') value = 62;
        else if (c == '_' || c == '/') value = 63;
        else if (c == '=') break;
        else return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> credentials_user(const std::string& file_text) {
    constexpr std::string_view kBegin = "-----BEGIN NATS USER JWT-----";
    auto begin = file_text.find(kBegin);
    if (begin == std::string::npos) return std::nullopt;
    auto start = file_text.find_first_not_of("\r\n \t", begin + kBegin.size());
    if (start == std::string::npos) return std::nullopt;
    auto end = file_text.find_first_of("\r\n \t", start);
    auto jwt = file_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto first_dot = jwt.find('.');
    auto second_dot = first_dot == std::string::npos ? std::string::npos : jwt.find('.', first_dot + 1);
    if (second_dot == std::string::npos) return std::nullopt;
    auto claims_text = base64url_decode(std::string_view(jwt).substr(first_dot + 1, second_dot - first_dot - 1));
    if (!claims_text) return std::nullopt;
    auto claims = common::json::parse_strict(*claims_text);
    if (!claims) return std::nullopt;
    const auto* name = common::json::member(*claims, "name");
    return name ? common::json::as_string(*name) : std::nullopt;
}

Result<Config> load(const EnvReader& env, const std::optional<std::string>& host_name) {
    Config config;
    auto given = [&](const char* name) -> std::optional<std::string> {
        auto value = env(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    config.url = given("VORN_NATS_URL").value_or(kDefaultUrl);
    if (auto ca = given("VORN_NATS_CA")) config.ca = *ca;
    if (auto cert = given("VORN_NATS_CERT")) config.cert = *cert;
    if (auto key = given("VORN_NATS_KEY")) config.key = *key;
    if (auto creds = given("VORN_NATS_CREDS")) config.creds = *creds;

    std::vector<Server> servers;
    for (const auto& entry : split_list(config.url)) {
        if (entry.empty()) return std::unexpected(config_error("VORN_NATS_URL: an empty server in '" + config.url + "'"));
        auto server = parse_server(entry);
        if (!server) return std::unexpected(server.error());
        servers.push_back(*server);
    }
    config.tls = config.ca.has_value();
    for (const auto& server : servers) config.tls = config.tls || server.scheme == "tls";
    for (const auto& server : servers) {
        if (!config.tls && !loopback(server.host)) {
            return std::unexpected(config_error("VORN_NATS_URL: " + server.host +
                                                " is not on this machine; speak to it over TLS (a tls:// address, or "
                                                "a certificate authority in VORN_NATS_CA)"));
        }
    }
    if (config.cert.has_value() != config.key.has_value()) {
        return std::unexpected(config_error("VORN_NATS_CERT and VORN_NATS_KEY go together: give both or neither"));
    }
    if (config.cert && !config.tls) {
        return std::unexpected(config_error("VORN_NATS_CERT is a TLS client certificate: use a tls:// address"));
    }
    if (config.ca) {
        if (auto ok = present_file(*config.ca, "VORN_NATS_CA"); !ok) return std::unexpected(ok.error());
    }
    if (config.cert) {
        if (auto ok = present_file(*config.cert, "VORN_NATS_CERT"); !ok) return std::unexpected(ok.error());
        if (auto ok = private_file(*config.key, "VORN_NATS_KEY"); !ok) return std::unexpected(ok.error());
    }

    if (auto machine = given("VORN_MACHINE")) {
        config.machine = *machine;
    } else if (host_name) {
        config.machine = host_name->substr(0, host_name->find('.'));
    }
    if (config.machine.empty()) {
        return std::unexpected(config_error("this machine has no host name: name it in VORN_MACHINE"));
    }
    if (!common::id_validate::validate_id(config.machine)) {
        return std::unexpected(config_error("VORN_MACHINE: '" + config.machine +
                                            "' is not a valid name (1 to 64 letters, digits, '-' or '_')"));
    }

    if (config.creds) {
        if (auto ok = private_file(*config.creds, "VORN_NATS_CREDS"); !ok) return std::unexpected(ok.error());
        auto text = platform::read_file(*config.creds);
        if (!text) return std::unexpected(config_error("VORN_NATS_CREDS: cannot read " + config.creds->string()));
        // A credential names the machine it was made for; the bridge speaks only as that machine.
        if (auto user = credentials_user(*text); user && *user != config.machine) {
            return std::unexpected(config_error("VORN_NATS_CREDS belongs to '" + *user + "', not to this machine '" +
                                                config.machine + "' (VORN_MACHINE)"));
        }
    }
    return config;
}

}  // namespace bridge
