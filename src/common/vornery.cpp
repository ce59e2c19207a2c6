#include "common/vornery.hpp"

#include "platform/platform.hpp"

namespace common::vornery {
namespace {

// Nothing at the path (or a failing metadata query) means: create it.
void ensure_dir(const std::filesystem::path& path, const char* failure) {
    if (platform::exists(path)) return;
    auto made = platform::create_dirs_private(path);
    if (!made) platform::stop(std::string(failure) + ": " + made.error().message);
}

std::filesystem::path sub_dir(const char* name, const char* failure) {
    auto dir = kiv_home() / name;
    ensure_dir(dir, failure);
    return dir;
}

}  // namespace

std::filesystem::path platform_default() {
    if (auto local = platform::env_utf8("LOCALAPPDATA"); local && !local->empty()) {
        return std::filesystem::path(*local) / "kiv";
    }
    if (auto profile = platform::env_utf8("USERPROFILE")) {
        return std::filesystem::path(*profile) / "AppData" / "Local" / "kiv";
    }
    if (auto fallback = platform::home_fallback()) return *fallback;
    platform::stop("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

std::filesystem::path kiv_home() {
    if (auto value = platform::env_utf8("KIV_HOME"); value && !value->empty()) {
        std::filesystem::path home(*value);
        ensure_dir(home, "Failed to create KIV_HOME directory");
        return home;
    }
    auto home = platform_default();
    ensure_dir(home, "Failed to create kiv home directory");
    return home;
}

std::filesystem::path vornery_dir() { return sub_dir("vornery", "Failed to create vornery directory"); }
std::filesystem::path bin_dir() { return sub_dir("bin", "Failed to create bin dir"); }
std::filesystem::path pulses_dir() { return sub_dir("pulses", "Failed to create pulse directory"); }

std::filesystem::path ready_file(const std::string& id) { return vornery_dir() / id / "ready"; }
std::filesystem::path info_file(const std::string& id) { return vornery_dir() / id / "info.json"; }

void touch_has_messages(const std::string& id) {
    // A missing perch directory makes the open fail, which is ignored like every other error.
    (void)platform::write_file(vornery_dir() / id / ".has-messages", "");
}

std::string fallback_session_id() {
    auto nanos = platform::epoch_nanos_decimal();
    if (!nanos) platform::stop("System clock before UNIX epoch");
    return *nanos + "-" + std::to_string(platform::process_id());
}

}  // namespace common::vornery
