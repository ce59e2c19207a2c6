/*
 * Checks the info.json record as text and as a file, and the shape of its start time. The parse
 * table feeds JSON built by record() to InfoJson::parse; the next case fixes the exact text of
 * to_json and sends it back through parse. The file cases write with write_info and read with
 * read_pid or, from threads racing the writer, with read_info.
 */
#include "common/types.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "check/fixtures.hpp"
#include "check/harness.hpp"

namespace common::types::tests {
namespace {

// Ends in a comma because record() puts the pid key straight after it.
constexpr const char* kHead = R"("vorn_id":"alpha","started":"1970-01-01T00:00:00+00:00","mode":"capsule",)";

// `pid` is raw JSON, so the caller chooses its type: 42 gives a number, "42" with its quotes a
// string. `tail` must bring its own leading comma.
std::string record(const std::string& pid, const std::string& tail = R"(,"session_id":"sid","state":"capsule")") {
    return std::string("{") + kHead + "\"pid\":" + pid + tail + "}";
}

}  // namespace

VORN_CASE(common::types, info_json_parse_table) {
    struct Row {
        std::string text;
        bool ok;
        std::string error_part;  // for refusals
    };
    // 4294967296 is 2^32, one more than 32 unsigned bits hold. The unknown key `extra` passes,
    // while an empty key given twice is refused as a duplicate. The array form needs nine
    // elements: the row with six is refused although the three it lacks may be null.
    const Row rows[] = {
        {record("42"), true, ""},
        {record("\"BUSY\""), true, ""},
        {record("\"42\""), true, ""},
        {record("-1"), false, "data did not match any variant of untagged enum PidValue"},
        {record("4294967296"), false, "data did not match any variant of untagged enum PidValue"},
        {record("42.0"), false, "data did not match any variant of untagged enum PidValue"},
        {record("true"), false, "data did not match any variant of untagged enum PidValue"},
        {record("null"), false, "data did not match any variant of untagged enum PidValue"},
        {record("42", R"(,"state":"capsule")"), false, "missing field `session_id`"},
        {record("42", R"(,"session_id":"a","session_id":"b","state":"capsule")"), false, "duplicate field `session_id`"},
        {record("42", R"(,"session_id":"a","":1,"state":"capsule","":2)"), false, "duplicate field ``"},
        {record("42", R"(,"session_id":"sid","state":"Capsule")"), false, "unknown variant"},
        {record("42", R"(,"session_id":"sid","state":"capsule","extra":{"x":1},"parent_pid":null,"agent_id":null)"), true, ""},
        {R"(["alpha","s","m",7,"sid","live",null,null,null])", true, ""},
        {R"(["alpha","s","m",7,"sid","live"])", false, "struct InfoJson with 9 elements"},
        {record("42") + " trailing", false, ""},
        {"", false, ""},
    };
    for (const auto& row : rows) {
        auto parsed = InfoJson::parse(row.text);
        CHECK(parsed.has_value() == row.ok, row.text, " -> ", parsed ? "ok" : parsed.error().message);
        // A refused row with an empty error_part leaves the wording open; only the refusal counts.
        if (!row.ok && !row.error_part.empty()) {
            CHECK(parsed.error().message.find(row.error_part) != std::string::npos, row.text, " -> ", parsed.error().message);
        }
    }
    auto text = InfoJson::parse(record("\"42\""));
    CHECK(text->pid.as_text() != nullptr && *text->pid.as_text() == "42", "a string of digits stays Text");
    auto number = InfoJson::parse(record("42"));
    CHECK(number->pid.as_number() != nullptr && *number->pid.as_number() == 42);
    // Null and absent read alike: parent_pid and parent_id are null here, agent_id is left out.
    auto nulls = InfoJson::parse(record("1", R"(,"session_id":"s","state":"live","parent_pid":null,"parent_id":null)"));
    CHECK(nulls && !nulls->parent_pid && !nulls->parent_id && !nulls->agent_id);
}

VORN_CASE(common::types, info_json_compact_form_and_roundtrip) {
    // The last three members are empty optionals, which the expected text leaves out altogether
    // instead of writing null.
    InfoJson r{"alpha", "1970-01-01T00:00:00+00:00", "capsule", PidValue::number(42), "sid", PerchState::Capsule, {}, {}, {}};
    CHECK_EQ(r.to_json(), R"({"vorn_id":"alpha","started":"1970-01-01T00:00:00+00:00","mode":"capsule","pid":42,)"
                          R"("session_id":"sid","state":"capsule"})");
    r.parent_pid = 7;
    // The quotes must be escaped by to_json and restored by parse for the records to compare
    // equal.
    r.agent_id = "agent \"q\"";
    r.pid = PidValue::text("BUSY");
    auto back = InfoJson::parse(r.to_json());
    CHECK(back.has_value() && *back == r, r.to_json());
    for (auto state : {PerchState::Listener, PerchState::Capsule, PerchState::Live, PerchState::Psyche,
                       PerchState::Spine, PerchState::Touch, PerchState::Working}) {
        CHECK(parse_state(to_string(state)) == state);
    }
}

VORN_CASE(common::types, read_pid_only_for_numbers) {
    check::ScratchDir scratch;
    CHECK(!read_pid(scratch.path()).has_value(), "no info.json");
    InfoJson r{"alpha", "s", "m", PidValue::text("BUSY"), "sid", PerchState::Listener, {}, {}, {}};
    CHECK(write_info(scratch.path() / "info.json", r).has_value());
    CHECK(!read_pid(scratch.path()).has_value(), "BUSY is not a pid");
    // Only the pid differs from the record written before, so its kind alone turns the empty
    // result into 4242.
    r.pid = PidValue::number(4242);
    CHECK(write_info(scratch.path() / "info.json", r).has_value());
    CHECK(read_pid(scratch.path()) == std::optional<std::uint32_t>(4242));
    CHECK(platform::write_file(scratch.path() / "info.json", "{\"vorn_id\":\xff}").has_value());
    CHECK(!read_pid(scratch.path()).has_value(), "invalid UTF-8 is an absent record");
}

VORN_CASE(common::types, started_timestamp_shape_and_zone_label) {
    // Declared before the snapshot and so destroyed after it: the snapshot's destructor runs with
    // the lock still held.
    check::EnvLock lock;
    check::EnvSnapshot snapshot{"TZ"};
    for (auto [tz, label] : {std::pair{"UTC0", " PT"}, {"PST8", " PST"}, {"PDT7", " PDT"}}) {
        platform::env_set("TZ", tz);
        auto stamp = started_timestamp();
        // 19 is the length of a date and time such as "1970-01-01 00:00:00"; " PT" makes it 22 and
        // " PST" 23.
        CHECK(stamp.size() == 19 + std::string(label).size() && stamp.ends_with(label), tz, " -> ", stamp);
        CHECK(stamp[4] == '-' && stamp[10] == ' ' && stamp[13] == ':', stamp);
    }
}

VORN_CASE(common::types, readers_never_see_a_torn_record) {
    // Records of different lengths, so a half-replaced file could not pass for either of them.
    check::ScratchDir scratch;
    auto path = scratch.path() / "info.json";
    InfoJson shorter{"alpha", "s", "m", PidValue::number(1), "", PerchState::Listener, {}, {}, {}};
    InfoJson longer = shorter;
    longer.session_id = std::string(3000, 's');
    longer.agent_id = "agent";
    // Must precede the readers, because a read that yields no record counts as torn.
    CHECK(write_info(path, shorter).has_value());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::vector<std::thread> readers;
    // Until the joins, failures are only counted: leaving the scope with a joinable std::thread
    // would call std::terminate.
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto record = read_info(path);
                reads.fetch_add(1);
                if (!record || (*record != shorter && *record != longer)) torn.fetch_add(1);
            }
        });
    }
    int writes = 0, failed_writes = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Runs past 400 ms and to at least 20 writes, so slow writes still give the readers enough
        // replacements, but ends after 3 s whatever the count.
        if ((elapsed > std::chrono::milliseconds(400) && writes >= 20) || elapsed > std::chrono::seconds(3)) break;
        // The file starts as `shorter`, so write 0 puts `longer`, write 1 `shorter` again, and the
        // length keeps changing. Failed writes count in `writes` too, so writes - failed_writes is
        // the number that got through.
        if (!write_info(path, writes % 2 == 0 ? longer : shorter)) ++failed_writes;
        ++writes;
    }
    // Must come before the joins, since the readers loop until they see it.
    done.store(true);
    for (auto& reader : readers) reader.join();
    if (platform::system_name() == "wine") {
        // Wine has no POSIX rename: a target that a reader holds open cannot be replaced, and two readers that
        // keep reopening it leave few gaps. A write may then fail after its retries, whole and reported; some
        // must get through.
        CHECK(writes - failed_writes >= 2, failed_writes, " of ", writes, " writes failed");
    } else {
        CHECK_EQ(failed_writes, 0);
    }
    CHECK_EQ(torn.load(), 0, "torn reads among ", reads.load(), " reads during ", writes, " writes");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) left.push_back(platform::path_text_lossy(entry.path().filename()));
    CHECK(left == std::vector<std::string>{"info.json"}, "no temporary file may be left behind: ", left.size(), " entries");
}

}  // namespace common::types::tests
