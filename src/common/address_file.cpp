#include "common/address_file.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include "common/perch_files.hpp"
#include "platform/platform.hpp"

namespace common::listener {
namespace {

// An address line ("127.0.0.1:65535 4294967295\n") is under 40 bytes; anything much longer is not ours.
constexpr std::size_t kAddressFileMax = 64;

// "<address> <pid>\n": the listener's address beside the pid that registered it. The line feed tells a
// complete file from a torn one.
std::string address_line(const std::string& address) {
    return address + " " + std::to_string(platform::process_id()) + "\n";
}

}  // namespace

std::filesystem::path address_file(const std::string& id, const std::filesystem::path& base) {
    return perch_files::PerchDir(base, id).address();
}

void publish_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto file = address_file(id, base);
    if (!platform::write_file_atomic(file, address_line(address))) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

void withdraw_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto file = address_file(id, base);
    // Read as a sender does: a FIFO or a device put here must not keep the listener from ending.
    auto text = platform::read_small_regular_file(file, kAddressFileMax);
    if (!text || *text != address_line(address)) return;
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

std::optional<Recorded> published_listener(const std::filesystem::path& file) {
    auto written = platform::modification_time(file);
    if (!written) return std::nullopt;
    // Anybody who can write the perch may have put a FIFO, a device or a link here: read it only when it is a
    // small regular file, so that a sender neither hangs nor follows it elsewhere.
    auto text = platform::read_small_regular_file(file, kAddressFileMax);
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    std::string_view line(*text);
    line.remove_suffix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto digits = line.substr(space + 1);
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    auto started = platform::process_start_time(pid);
    if (!started || *started > *written) return std::nullopt;
    return Recorded{std::string(line.substr(0, space)), pid};
}

}  // namespace common::listener
