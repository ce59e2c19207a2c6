// What a client certificate says of whom it was made for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

// Keeps OpenSSL from cleaning up at exit: the NATS library's threads may still hold its state then (a crash after
// a TLS connection). Call before anything else uses OpenSSL.
void keep_openssl_until_exit();

// The common name (CN) of the subject of the first certificate in a PEM file; empty when there is none to read.
std::optional<std::string> certificate_common_name(const std::filesystem::path& pem);

}  // namespace bridge
