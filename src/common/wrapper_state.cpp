/*
 * Turns the hand-over record into JSON text and back, and moves that text to and from disk. render
 * and parse share three key names: one changed on a single side makes parse refuse what render
 * wrote. load_and_delete parses before it removes, and gives the same empty answer for a missing
 * file as for a malformed one.
 */
#include "common/wrapper_state.hpp"

#include <system_error>

#include "common/json.hpp"

namespace common::wrapper_state {
using json::Json;

std::optional<WrapperHandoffState> parse(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const Json* uuid = json::member(*doc, "session_uuid");
    const Json* gen = json::member(*doc, "gen");
    const Json* epoch = json::member(*doc, "last_fresh_launch_epoch");
    if (uuid == nullptr || gen == nullptr || epoch == nullptr) return std::nullopt;
    auto uuid_text = json::as_string(*uuid);
    auto gen_value = json::as_u32(*gen);
    auto epoch_value = json::as_i64(*epoch);
    if (!uuid_text || !gen_value || !epoch_value) return std::nullopt;
    return WrapperHandoffState{std::move(*uuid_text), *gen_value, *epoch_value};
}

std::string render(const WrapperHandoffState& state) {
    Json doc = Json::object();
    doc["session_uuid"] = state.session_uuid;
    doc["gen"] = state.gen;
    doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    // An id that is not valid UTF-8 gets replacement characters here; the default handler would
    // throw.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

platform::Result<void> write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state) {
    auto tmp = target;
    // Only the last extension is swapped, so wrapper-state.json gives wrapper-state.json.tmp in
    // the same directory.
    tmp.replace_extension("json.tmp");
    return platform::write_file_atomic(target, render(state), {.temp = tmp});
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& target) {
    auto text = platform::read_text(target);
    if (!text) return std::nullopt;
    auto state = parse(*text);
    std::error_code ec;
    // The error code keeps remove from throwing, so a failed removal still returns the record.
    std::filesystem::remove(target, ec);
    return state;
}

}  // namespace common::wrapper_state
