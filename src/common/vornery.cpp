#include "common/vornery.hpp"

#include "platform/platform.hpp"

namespace common::vornery {
namespace {

// Nothing at the path (or a failing metadata query) means: create it.
platform::Result<void> ensure_dir(const std::filesystem::path& path, const char* failure) {
    if (platform::exists(path)) return {};
    auto made = platform::create_dirs_private(path);
    if (!made) return std::unexpected(platform::Error{std::string(failure) + ": " + made.error().message});
    return {};
}

// LOCALAPPDATA/kiv, USERPROFILE/AppData/Local/kiv, or the system's per-user data directory joined with kiv.
std::optional<std::filesystem::path> default_home() {
    if (auto local = platform::env_utf8("LOCALAPPDATA"); local && !local->empty()) {
        return std::filesystem::path(*local) / "kiv";
    }
    if (auto profile = platform::env_utf8("USERPROFILE")) {
        return std::filesystem::path(*profile) / "AppData" / "Local" / "kiv";
    }
    if (auto data = platform::user_data_dir()) return *data / "kiv";
    return std::nullopt;
}

constexpr const char* kNoHome = "LOCALAPPDATA or USERPROFILE must be set on Windows";

platform::Result<std::filesystem::path> sub_dir(const char* name, const char* failure) {
    auto home = resolve_home();
    if (!home) return home;
    auto dir = *home / name;
    if (auto made = ensure_dir(dir, failure); !made) return std::unexpected(made.error());
    return dir;
}

std::filesystem::path or_stop(platform::Result<std::filesystem::path> path) {
    if (!path) throw HomeStop(path.error().message, path.error().kind == platform::ErrorKind::NotFound);
    return std::move(*path);
}

}  // namespace

std::filesystem::path platform_default() {
    if (auto home = default_home()) return *home;
    throw HomeStop(kNoHome, true);
}

platform::Result<std::filesystem::path> resolve_home() {
    if (auto value = platform::env_utf8("KIV_HOME"); value && !value->empty()) {
        std::filesystem::path home(*value);
        if (auto made = ensure_dir(home, "Failed to create KIV_HOME directory"); !made) return std::unexpected(made.error());
        return home;
    }
    auto home = default_home();
    if (!home) return std::unexpected(platform::Error{kNoHome, platform::ErrorKind::NotFound});
    if (auto made = ensure_dir(*home, "Failed to create kiv home directory"); !made) return std::unexpected(made.error());
    return *home;
}

platform::Result<std::filesystem::path> resolve_vornery_dir() {
    return sub_dir("vornery", "Failed to create vornery directory");
}

std::filesystem::path kiv_home() { return or_stop(resolve_home()); }
std::filesystem::path vornery_dir() { return or_stop(resolve_vornery_dir()); }
std::filesystem::path bin_dir() { return or_stop(sub_dir("bin", "Failed to create bin dir")); }
std::filesystem::path pulses_dir() { return or_stop(sub_dir("pulses", "Failed to create pulse directory")); }

std::filesystem::path ready_file(const std::string& id) { return vornery_dir() / id / "ready"; }
std::filesystem::path info_file(const std::string& id) { return vornery_dir() / id / "info.json"; }

void touch_has_messages(const std::string& id) {
    // Every error is ignored here, a home that cannot be had among them.
    if (auto vornery = resolve_vornery_dir()) touch_has_messages_in(*vornery / id);
}

void touch_has_messages_in(const std::filesystem::path& perch_dir) {
    // A missing perch directory, or a link at the marker's path, makes the open fail: ignored like every error.
    (void)platform::write_file_nofollow(perch_dir / ".has-messages", "");
}

std::string fallback_session_id() {
    auto nanos = platform::epoch_nanos_decimal();
    if (!nanos) platform::stop("System clock before UNIX epoch");
    return *nanos + "-" + std::to_string(platform::process_id());
}

std::filesystem::path oversize_mail_dir(const std::filesystem::path& home) { return home / "oversize-mail"; }

}  // namespace common::vornery
