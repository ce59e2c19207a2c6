/*
 * Converts a perch record between InfoJson and JSON text and moves it to and from disk. Reading
 * goes from read_info to InfoJson::parse and on to from_values, which handles both accepted
 * layouts through one array of nine pointers in field order; the first error ends the work and is
 * passed back. Writing goes through to_json and an atomic file replacement. The order of kFields
 * must agree with the indices in from_values and with the positions of the array form.
 */
#include "common/perch_files.hpp"
#include "common/types.hpp"

#include <array>
#include <chrono>

#include "common/json.hpp"

namespace common::types {
namespace {

using json::Json;
using platform::Error;
using platform::ErrorKind;

// Indexed by the numeric value of PerchState, so adding or moving an enumerator needs the same
// change here: Capsule is 1 and finds "capsule".
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};
// The first six are required and the last three optional; from_values relies on that split and on
// these positions.
constexpr std::array<std::string_view, 9> kFields = {"vorn_id",    "started",    "mode",
                                                     "pid",        "session_id", "state",
                                                     "parent_pid", "parent_id",  "agent_id"};

std::unexpected<Error> invalid(std::string message) {
    return std::unexpected(Error{std::move(message), ErrorKind::InvalidData});
}

platform::Result<std::string> get_text(const Json& v, std::string_view field) {
    if (!v.is_string()) return invalid("invalid type for `" + std::string(field) + "`, expected a string");
    return v.get<std::string>();
}

// A JSON null gives an empty optional, not an error; other values must be strings.
platform::Result<std::optional<std::string>> get_opt_text(const Json& v, std::string_view field) {
    if (v.is_null()) return std::optional<std::string>{};
    auto t = get_text(v, field);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{*t};
}

platform::Result<std::optional<std::uint32_t>> get_opt_u32(const Json& v, std::string_view field) {
    if (v.is_null()) return std::optional<std::uint32_t>{};
    auto n = json::as_u32(v);
    if (!n) return invalid("invalid value for `" + std::string(field) + "`, expected u32");
    return std::optional<std::uint32_t>{*n};
}

platform::Result<PidValue> get_pid(const Json& v) {
    // Number first (a JSON integer 0..u32 max), then Text (any string); nothing else matches.
    if (auto n = json::as_u32(v)) return PidValue::number(*n);
    if (v.is_string()) return PidValue::text(v.get<std::string>());
    return invalid("data did not match any variant of untagged enum PidValue");
}

platform::Result<PerchState> get_state(const Json& v) {
    if (!v.is_string()) return invalid("invalid type for `state`, expected a string");
    auto text = v.get<std::string>();
    auto state = parse_state(text);
    if (!state) {
        // The names in this message are written out by hand, so they must change together with
        // kStateNames.
        return invalid("unknown variant `" + text +
                       "`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`");
    }
    return *state;
}

// Fills the record from the nine values in field order (null stands for a missing optional).
platform::Result<InfoJson> from_values(const std::array<const Json*, 9>& v) {
    // A default-constructed Json is null, so an absent optional reads just like an explicit null
    // and the getters need no case for a missing pointer.
    static const Json kNull;
    auto at = [&](std::size_t i) -> const Json& { return v[i] != nullptr ? *v[i] : kNull; };
    // Missing required fields are reported before any value is examined: a record with a numeric
    // vorn_id and no state fails with "missing field `state`". A vorn_id that is present but null
    // passes here and is refused by get_text.
    for (std::size_t i = 0; i < 6; ++i) {
        if (v[i] == nullptr) return invalid("missing field `" + std::string(kFields[i]) + "`");
    }
    InfoJson r;
    auto vorn_id = get_text(at(0), kFields[0]);
    if (!vorn_id) return std::unexpected(vorn_id.error());
    auto started = get_text(at(1), kFields[1]);
    if (!started) return std::unexpected(started.error());
    auto mode = get_text(at(2), kFields[2]);
    if (!mode) return std::unexpected(mode.error());
    auto pid = get_pid(at(3));
    if (!pid) return std::unexpected(pid.error());
    auto session = get_text(at(4), kFields[4]);
    if (!session) return std::unexpected(session.error());
    auto state = get_state(at(5));
    if (!state) return std::unexpected(state.error());
    auto parent_pid = get_opt_u32(at(6), kFields[6]);
    if (!parent_pid) return std::unexpected(parent_pid.error());
    auto parent_id = get_opt_text(at(7), kFields[7]);
    if (!parent_id) return std::unexpected(parent_id.error());
    auto agent_id = get_opt_text(at(8), kFields[8]);
    if (!agent_id) return std::unexpected(agent_id.error());
    r.vorn_id = std::move(*vorn_id);
    r.started = std::move(*started);
    r.mode = std::move(*mode);
    r.pid = std::move(*pid);
    r.session_id = std::move(*session);
    r.state = *state;
    r.parent_pid = *parent_pid;
    r.parent_id = std::move(*parent_id);
    r.agent_id = std::move(*agent_id);
    return r;
}

}  // namespace

// The state is used as an unchecked index, so it must be one of the declared enumerators.
std::string_view to_string(PerchState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<PerchState> parse_state(std::string_view text) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        // The position found is the enumerator's value, the reverse of to_string: "live" is at
        // index 2, which is PerchState::Live.
        if (kStateNames[i] == text) return static_cast<PerchState>(i);
    }
    return std::nullopt;
}

InfoJson InfoJson::create(std::string vorn_id, std::string mode, std::uint32_t pid, std::string session_id,
                          PerchState state, std::optional<std::uint32_t> parent_pid) {
    InfoJson r;
    r.vorn_id = std::move(vorn_id);
    r.started = started_timestamp();
    r.mode = std::move(mode);
    r.pid = PidValue::number(pid);
    r.session_id = std::move(session_id);
    r.state = state;
    r.parent_pid = parent_pid;
    return r;
}

std::string InfoJson::to_json() const {
    Json j = Json::object();
    j["vorn_id"] = vorn_id;
    j["started"] = started;
    j["mode"] = mode;
    // PidValue holds one of two alternatives, so a null from as_number means as_text has the
    // string.
    if (const auto* n = pid.as_number()) {
        j["pid"] = *n;
    } else {
        j["pid"] = *pid.as_text();
    }
    j["session_id"] = session_id;
    j["state"] = std::string(to_string(state));
    // An empty optional gets no key, and from_values turns the missing key back into an empty
    // optional, so a round trip preserves it.
    if (parent_pid) j["parent_pid"] = *parent_pid;
    if (parent_id) j["parent_id"] = *parent_id;
    if (agent_id) j["agent_id"] = *agent_id;
    // Every text member comes from validated input or our own clock, so the dump cannot meet bad UTF-8; should
    // it ever, replacement characters beat an exception from a serialiser that promises not to fail.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

platform::Result<InfoJson> InfoJson::parse(std::string_view text) {
    // Duplicate keys have to be refused at this step, because the lookup below sees one value per
    // key.
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& doc = *parsed;

    // These pointers refer into parsed, so they must not outlive it. They start as null, which
    // from_values takes to mean absent.
    std::array<const Json*, 9> values{};
    if (doc.is_object()) {
        // Looking up the known names, not walking the document, is what makes key order and
        // unknown keys irrelevant.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto it = doc.find(std::string(kFields[i]));
            if (it != doc.end()) values[i] = &*it;
        }
        return from_values(values);
    }
    if (doc.is_array()) {
        // Without names only the position identifies a value, so the optional fields cannot be
        // left off the end; an empty one is written as null.
        if (doc.size() != 9) {
            return invalid("invalid length " + std::to_string(doc.size()) + ", expected struct InfoJson with 9 elements");
        }
        for (std::size_t i = 0; i < 9; ++i) values[i] = &doc[i];
        return from_values(values);
    }
    return invalid("invalid type: expected struct InfoJson");
}

std::string started_timestamp() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    // The offset, in seconds, is taken for the same instant that is formatted below, so the label
    // and the clock time agree across a daylight-saving change.
    long offset = platform::local_offset_at(now);
    const char* label = offset == -8 * 3600 ? "PST" : offset == -7 * 3600 ? "PDT" : "PT";
    return platform::format_local(now, "%Y-%m-%d %H:%M:%S") + " " + label;
}

platform::Result<InfoJson> read_info(const std::filesystem::path& info_path) {
    auto text = platform::read_text(info_path);
    if (!text) return std::unexpected(text.error());
    return InfoJson::parse(*text);
}

platform::Result<void> write_info(const std::filesystem::path& info_path, const InfoJson& record) {
    return platform::write_file_atomic(info_path, record.to_json());
}

// Takes the perch directory, not the path of the record. A missing file, a malformed record and a
// Text pid all give the same empty result; call read_info when the reason matters.
std::optional<std::uint32_t> read_pid(const std::filesystem::path& perch_dir) {
    auto record = read_info(perch_files::PerchDir(perch_dir).record());
    if (!record) return std::nullopt;
    if (const auto* n = record->pid.as_number()) return *n;
    return std::nullopt;
}

}  // namespace common::types
