#include "common/wrapper_state.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

namespace common::wrapper_state {
namespace {

using Json = nlohmann::ordered_json;

// Each of the three members exactly once, of the right type and range; other members are ignored.
std::optional<WrapperHandoffState> parse(const std::string& text) {
    int counts[3] = {0, 0, 0};
    Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1 && event == Json::parse_event_t::key) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (key == "session_uuid") ++counts[0];
            if (key == "gen") ++counts[1];
            if (key == "last_fresh_launch_epoch") ++counts[2];
        }
        return true;
    };
    Json doc = Json::parse(text, watch, false);
    if (doc.is_discarded() || !doc.is_object() || counts[0] != 1 || counts[1] != 1 || counts[2] != 1) {
        return std::nullopt;
    }
    const auto& uuid = doc["session_uuid"];
    const auto& gen = doc["gen"];
    const auto& epoch = doc["last_fresh_launch_epoch"];
    if (!uuid.is_string() || !gen.is_number_unsigned() || gen.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    if (!epoch.is_number_integer()) return std::nullopt;
    if (epoch.is_number_unsigned() && epoch.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return WrapperHandoffState{uuid.get<std::string>(), static_cast<std::uint32_t>(gen.get<std::uint64_t>()),
                               epoch.get<std::int64_t>()};
}

}  // namespace

std::string render(const WrapperHandoffState& state) {
    Json doc = Json::object();
    doc["session_uuid"] = state.session_uuid;
    doc["gen"] = state.gen;
    doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

platform::Result<void> write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state) {
    auto tmp = target;
    tmp.replace_extension("json.tmp");
    if (auto written = platform::write_file(tmp, render(state)); !written) return written;
    return platform::rename_replace(tmp, target);
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& target) {
    auto text = platform::read_text(target);
    if (!text) return std::nullopt;
    auto state = parse(*text);
    std::error_code ec;
    std::filesystem::remove(target, ec);
    return state;
}

}  // namespace common::wrapper_state
