/*
 * Converts alarm lists and firing journals between JSON text and structs, and moves that text to
 * and from disk. Loading reads the text and then parses it; saving renders first and then writes
 * atomically, and the journal takes the same route in a sibling of the pulse file. Both parsers
 * share entry_from but differ on its failure: parse skips and counts the element, while
 * parse_journal rejects the whole text. Errors travel up unchanged as Result values, so a caller
 * can tell a missing file from malformed content.
 */
#include "vorn/pulse_store.hpp"

#include <system_error>

#include "common/json.hpp"

namespace vorn::pulse_store {
namespace {

using common::json::Json;

std::unexpected<platform::Error> malformed(std::string why) {
    return std::unexpected(platform::Error{std::move(why), platform::ErrorKind::InvalidData});
}

// A missing member and one of the wrong type both give nullopt. Other members are not looked at,
// which lets parse_journal use this on elements that also carry "text".
std::optional<PulseEntry> entry_from(const Json& element) {
    const Json* epoch = common::json::member(element, "epoch");
    const Json* message = common::json::member(element, "message");
    if (epoch == nullptr || message == nullptr) return std::nullopt;
    auto e = common::json::as_i64(*epoch);
    auto m = common::json::as_string(*message);
    if (!e || !m) return std::nullopt;
    return PulseEntry{*e, std::move(*m)};
}

// Appends to the whole path instead of replacing the extension, so "p/7.json" with ".firing"
// becomes "p/7.json.firing" in the same directory.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    auto out = path;
    out += std::string(suffix);
    return out;
}

}  // namespace

Result<Parsed> parse(std::string_view text) {
    auto doc = common::json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return malformed("a pulse file holds a JSON array");
    Parsed parsed;
    // One bad element does not cost the others: good, bad, good yields two entries and skipped =
    // 1.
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
    // A path that ends in a separator has an empty filename: "p/" gives "p/new_alarm.json.tmp",
    // while "p/7.json" gives "p/7.json.tmp".
    auto tmp_name = name.empty() || !platform::is_valid_utf8(name) ? std::string("new_alarm.json.tmp") : name + ".tmp";
    // The temporary stays in the target's own directory, so the rename does not cross file
    // systems. A bare file name has no parent and yields a bare temporary name.
    return path.parent_path().empty() ? std::filesystem::path(tmp_name) : path.parent_path() / tmp_name;
}

Result<Parsed> load(const std::filesystem::path& path) {
    auto text = platform::read_text(path);
    if (!text) return std::unexpected(text.error());
    return parse(*text);
}

Result<void> save(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
    // Rendering comes before any file access, so a list that cannot be rendered leaves the disk
    // untouched.
    auto text = render(entries);
    if (!text) return std::unexpected(text.error());
    // Through the temporary that temp_path names, the one the doctor's sweep of leftovers looks for.
    return platform::write_file_atomic(path, *text, {.temp = temp_path(path)});
}

Stamp stamp(const std::filesystem::path& path) {
    return Stamp{platform::modification_time(path), platform::file_identity(path), platform::file_size(path)};
}

std::filesystem::path journal_path(const std::filesystem::path& pulse_path) { return sibling(pulse_path, ".firing"); }

Result<Journal> parse_journal(std::string_view text) {
    auto doc = common::json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    const Json* after_id = common::json::member(*doc, "after_id");
    const Json* fired = common::json::member(*doc, "fired");
    if (after_id == nullptr || fired == nullptr || !fired->is_array()) return malformed("not a firing journal");
    Journal journal;
    auto after = common::json::as_i64(*after_id);
    if (!after) return malformed("after_id is not a signed 64-bit integer");
    journal.after_id = *after;
    for (const auto& element : *fired) {
        auto entry = entry_from(element);
        const Json* text_member = common::json::member(element, "text");
        // An absent "text" and one that is not a string both end as nullopt, so the single test
        // below covers them together with a bad entry.
        auto fired_text = text_member == nullptr ? std::nullopt : common::json::as_string(*text_member);
        if (!entry || !fired_text) return malformed("a fired element is out of shape");
        journal.fired.push_back(FiredEntry{std::move(*entry), std::move(*fired_text)});
    }
    return journal;
}

// The member names here must match those parse_journal looks up. `fired` starts as an array, so a
// journal without entries still renders in a form that parse_journal accepts.
Result<std::string> render_journal(const Journal& journal) {
    Json fired = Json::array();
    for (const auto& f : journal.fired) {
        Json object = Json::object();
        object["epoch"] = f.entry.epoch;
        object["message"] = f.entry.message;
        object["text"] = f.text;
        fired.push_back(std::move(object));
    }
    Json doc = Json::object();
    doc["after_id"] = journal.after_id;
    doc["fired"] = std::move(fired);
    return common::json::dump(doc);
}

Result<Journal> load_journal(const std::filesystem::path& pulse_path) {
    auto text = platform::read_text(journal_path(pulse_path));
    if (!text) return std::unexpected(text.error());
    return parse_journal(*text);
}

Result<void> save_journal(const std::filesystem::path& pulse_path, const Journal& journal) {
    auto text = render_journal(journal);
    if (!text) return std::unexpected(text.error());
    // The temporary's name derives from the journal's path, "7.json.firing.tmp", and so cannot
    // collide with the "7.json.tmp" that save uses for the pulse file.
    auto path = journal_path(pulse_path);
    // Flushed before the rename: a journal that exists is complete, also after a power cut.
    return platform::write_file_atomic(path, *text, {.temp = sibling(path, ".tmp")});
}

Result<void> remove_journal(const std::filesystem::path& pulse_path) {
    auto path = journal_path(pulse_path);
    std::error_code ec;
    // For a file that does not exist, remove returns false and leaves ec clear, so the test below
    // sees only real failures.
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(platform::errno_error("remove " + path.string(), ec.value()));
    return {};
}

}  // namespace vorn::pulse_store
