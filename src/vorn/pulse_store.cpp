#include "vorn/pulse_store.hpp"

#include "common/json.hpp"

namespace vorn::pulse_store {
namespace {

using common::json::Json;

std::unexpected<platform::Error> malformed(std::string why) {
    return std::unexpected(platform::Error{std::move(why), platform::ErrorKind::InvalidData});
}

std::optional<PulseEntry> entry_from(const Json& element) {
    const Json* epoch = common::json::member(element, "epoch");
    const Json* message = common::json::member(element, "message");
    if (epoch == nullptr || message == nullptr) return std::nullopt;
    auto e = common::json::as_i64(*epoch);
    auto m = common::json::as_string(*message);
    if (!e || !m) return std::nullopt;
    return PulseEntry{*e, std::move(*m)};
}

}  // namespace

Result<Parsed> parse(std::string_view text) {
    auto doc = common::json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return malformed("a pulse file holds a JSON array");
    Parsed parsed;
    for (const auto& element : *doc) {
        if (auto entry = entry_from(element)) {
            parsed.entries.push_back(std::move(*entry));
        } else {
            ++parsed.skipped;
        }
    }
    return parsed;
}

Result<std::string> render(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return std::string("[]");
    Json array = Json::array();
    for (const auto& e : entries) {
        Json object = Json::object();
        object["epoch"] = e.epoch;
        object["message"] = e.message;
        array.push_back(std::move(object));
    }
    return common::json::dump(array, 2);
}

std::filesystem::path temp_path(const std::filesystem::path& path) {
    auto name = path.filename().string();
    auto tmp_name = name.empty() || !platform::is_valid_utf8(name) ? std::string("new_alarm.json.tmp") : name + ".tmp";
    return path.parent_path().empty() ? std::filesystem::path(tmp_name) : path.parent_path() / tmp_name;
}

Result<Parsed> load(const std::filesystem::path& path) {
    auto text = platform::read_text(path);
    if (!text) return std::unexpected(text.error());
    return parse(*text);
}

Result<void> save(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
    auto text = render(entries);
    if (!text) return std::unexpected(text.error());
    auto tmp = temp_path(path);
    if (auto written = platform::write_file(tmp, *text); !written) return written;
    if (auto renamed = platform::rename_replace(tmp, path); !renamed) return renamed;
    (void)platform::flush_file(path);
    return {};
}

Stamp stamp(const std::filesystem::path& path) {
    return Stamp{platform::modification_time(path), platform::file_identity(path), platform::file_size(path)};
}

}  // namespace vorn::pulse_store
