#include "vorn/host_setup.hpp"

#include <algorithm>
#include <system_error>

#include "common/json.hpp"
#include "common/trace.hpp"
#include "vorn/plugin_session_start.hpp"

namespace vorn::host_setup {
namespace {

namespace fs = std::filesystem;

void trace(const std::string& line) {
    if (common::trace::enabled()) platform::err_line("vorn hook: " + line);
}

// The path with its links resolved as far as they exist, without a trailing separator, for comparing places.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    auto real = fs::weakly_canonical(path, ec);
    if (ec) real = path.lexically_normal();
    if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();
    return real;
}

// True when `path` is `dir` or lies below it, component by component.
bool inside(const fs::path& path, const fs::path& dir) {
    return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

// A vorn the user installed: it stays when the plugin's copy goes. The plugin's own bin directory, and a build
// directory that holds the running vorn, may be on PATH too; neither counts.
std::optional<fs::path> installed_on_path(const HostEnv& host, const fs::path& running) {
    const auto own_dir = resolved(running.parent_path());
    std::optional<fs::path> root, data;
    if (const auto& dir = host.plugin_root; dir && !dir->empty()) root = resolved(*dir);
    // The plugin's own copy is kept up to date below, not taken as installed.
    if (const auto& dir = host.plugin_data; dir && !dir->empty()) data = resolved(*dir);
    const auto name = platform::executable_name("vorn");
    for (const auto& dir : platform::executable_search_path()) {
        // A relative entry names a different directory in every working directory.
        if (!dir.is_absolute()) continue;
        auto real_dir = resolved(dir);
        if (real_dir == own_dir || (root && inside(real_dir, *root)) || (data && inside(real_dir, *data))) continue;
        auto candidate = resolved(dir) / name;
        if (!platform::is_executable_file(candidate)) continue;
        // A link into the plugin's copy lasts no longer than the copy.
        if (root && inside(resolved(candidate), *root)) continue;
        return dir.lexically_normal() / name;
    }
    return std::nullopt;
}

// A copy of the running vorn in the plugin's data directory, which the host keeps across plugin updates and
// removes on uninstall. Refreshed whole, by rename, when it differs: a session may be running the old copy.
std::optional<fs::path> plugin_data_copy(const HostEnv& host, const fs::path& running) {
    const auto& data = host.plugin_data;
    if (!data || data->empty() || !fs::path(*data).is_absolute()) return std::nullopt;
    const auto dir = fs::path(*data) / "bin";
    const auto copy = dir / platform::executable_name("vorn");
    auto ours = platform::read_file(running);
    if (!ours) {
        trace("cannot read the running executable: " + ours.error().message);
        return std::nullopt;
    }
    if (auto kept = platform::read_file(copy); kept && *kept == *ours) return copy;
    if (auto made = platform::create_dirs_private(dir); !made) {
        trace("cannot create " + dir.string() + ": " + made.error().message);
        return std::nullopt;
    }
    // Named by our pid, not afresh: what a killed run with this pid left is removed, so copies do not pile up.
    const auto tmp = dir / ("." + copy.filename().string() + "." + std::to_string(platform::process_id()) + ".tmp");
    if (auto written = platform::write_file_atomic(copy, *ours, {.temp = tmp, .executable = true}); !written) {
        trace("cannot refresh " + copy.string() + ": " + written.error().message);
        return std::nullopt;
    }
    return copy;
}

constexpr const char* kOurMembers[] = {"VORN", "LIVE"};

}  // namespace

fs::path stable_executable(const HostEnv& host, const fs::path& running) {
    if (auto installed = installed_on_path(host, running)) return *installed;
    if (auto copy = plugin_data_copy(host, running)) return *copy;
    return running;
}

bool export_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '$' || c == '`';
    });
}

void append_exports(const HostEnv& host, const std::string& exe, const std::string& session_id) {
    const auto& env_file = host.env_file;
    if (!env_file || env_file->empty()) return;
    std::string text;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"VORN", exe}, {"LIVE", exe + " live"}, {"VORN_SESSION_ID", session_id}}) {
        if (!export_safe(value)) {
            trace("not exported, the value needs quoting: " + name);
            continue;
        }
        text += "export " + name + "=\"" + value + "\"\n";
    }
    if (auto appended = platform::append_file(*env_file, text); !appended) {
        trace("cannot append to CLAUDE_ENV_FILE: " + appended.error().message);
    }
}

std::optional<fs::path> settings_file(const HostEnv& host) {
    if (const auto& dir = host.config_dir; dir && !dir->empty()) return fs::path(*dir) / "settings.json";
    if (host.user_home) return *host.user_home / ".claude" / "settings.json";
    return std::nullopt;
}

platform::Result<bool> rewrite_settings(const fs::path& file, const SettingsChange& change) {
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        auto text = platform::read_text(file);
        if (!text) return std::unexpected(text.error());
        auto settings = common::json::parse_strict(*text);
        if (!settings) {
            return std::unexpected(platform::Error{file.string() + " is not valid JSON: " + settings.error().message,
                                                   platform::ErrorKind::InvalidData});
        }
        auto updated = change(*settings);
        if (!updated) return false;
        auto rendered = common::json::dump(*updated, 2);
        if (!rendered) return std::unexpected(rendered.error());
        auto replaced = platform::replace_user_file(file, *text, *rendered + "\n");
        if (!replaced) return std::unexpected(replaced.error());
        if (*replaced) return true;
        // The user saved the file meanwhile: start over from their content.
    }
    return std::unexpected(platform::Error{file.string() + " kept changing while we wrote it; left as it is"});
}

void update_settings(const HostEnv& host, const std::string& exe) {
    auto file = settings_file(host);
    // Absent: the file is the user's, we do not create it.
    if (!file || !platform::exists(*file)) return;
    auto written = rewrite_settings(*file, [&](const nlohmann::ordered_json& settings) {
        return plugin_session_start::compute_settings_update(settings, exe, exe + " live");
    });
    if (!written) trace("settings.json left alone: " + written.error().message);
}

std::optional<fs::path> named_executable(std::string_view member, const nlohmann::ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    if (member == "LIVE") {
        constexpr std::string_view kLive = " live";
        if (!text.ends_with(kLive)) return std::nullopt;
        text.remove_suffix(kLive.size());
    }
    fs::path path{std::string(text)};
    if (text.empty() || !path.is_absolute()) return std::nullopt;
    return path;
}

std::vector<std::string> stale_entries(const nlohmann::ordered_json& settings,
                                       const std::function<bool(const fs::path&)>& exists) {
    std::vector<std::string> stale;
    if (!settings.is_object()) return stale;
    auto env = settings.find("env");
    if (env == settings.end() || !env->is_object()) return stale;
    for (const char* member : kOurMembers) {
        auto value = env->find(member);
        if (value == env->end()) continue;
        if (auto exe = named_executable(member, *value); exe && !exists(*exe)) stale.emplace_back(member);
    }
    return stale;
}

std::optional<nlohmann::ordered_json> without_stale_entries(const nlohmann::ordered_json& settings,
                                                            const std::function<bool(const fs::path&)>& exists) {
    auto stale = stale_entries(settings, exists);
    if (stale.empty()) return std::nullopt;
    nlohmann::ordered_json updated = settings;
    for (const auto& member : stale) updated["env"].erase(member);
    return updated;
}

std::optional<StaleSettings> find_stale_settings(const HostEnv& host) {
    auto file = settings_file(host);
    if (!file) return std::nullopt;
    auto text = platform::read_text(*file);
    if (!text) return std::nullopt;
    auto settings = common::json::parse_strict(*text);
    if (!settings) return std::nullopt;
    auto stale = stale_entries(*settings, [](const fs::path& path) { return platform::exists(path); });
    if (stale.empty()) return std::nullopt;
    return StaleSettings{*file, std::move(stale)};
}

platform::Result<bool> remove_stale_settings(const fs::path& file) {
    return rewrite_settings(file, [](const nlohmann::ordered_json& settings) {
        return without_stale_entries(settings, [](const fs::path& path) { return platform::exists(path); });
    });
}

}  // namespace vorn::host_setup
