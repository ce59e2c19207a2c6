/*
 * Feeds whole argument lists, program name first, to parse() and inspects the record or refusal
 * that comes back. For new-alarm, the words after the time spec become the body, while
 * --message-file fills the optional path and leaves the body empty. A `live` subcommand the
 * grammar does not know is a usage error.
 */
#include "cli/debug.hpp"
#include "cli/parse.hpp"

#include "check/harness.hpp"

namespace cli::tests {

VORN_CASE(cli, parses_new_alarm_with_positional_body) {
    auto parsed = parse({"vorn", "new-alarm", "test-id", "+1h", "reminder", "body"});
    CHECK(parsed.has_value(), parsed.error().message);
    // The command is optional, so get_if runs only when one is present; another variant also gives
    // null.
    const auto* alarm = parsed->command ? std::get_if<NewAlarm>(&*parsed->command) : nullptr;
    CHECK(alarm != nullptr, "expected NewAlarm, got ", debug(*parsed));
    CHECK_EQ(alarm->self_id, "test-id");
    CHECK_EQ(alarm->time_spec, "+1h");
    CHECK(alarm->message == std::vector<std::string>({"reminder", "body"}), debug(*parsed));
    CHECK(!alarm->message_file.has_value(), debug(*parsed));
}

VORN_CASE(cli, parses_new_alarm_with_message_file) {
    auto parsed = parse({"vorn", "new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"});
    CHECK(parsed.has_value(), parsed.error().message);
    const auto* alarm = parsed->command ? std::get_if<NewAlarm>(&*parsed->command) : nullptr;
    CHECK(alarm != nullptr && alarm->message_file == std::filesystem::path("/tmp/x.txt") && alarm->message.empty(),
          "expected NewAlarm with file, got ", debug(*parsed));
}

VORN_CASE(cli, legacy_pulse_subcommand_rejected) {
    auto parsed = parse({"vorn", "live", "timed-pulse", "test-id", "+1h", "body"});
    CHECK(!parsed.has_value(), "timed-pulse must not parse, got ", debug(*parsed));
    CHECK(parsed.error().is_usage_error());
}

}  // namespace cli::tests
