// Setting an alarm: the due time and the body are checked, the entry is appended under the pulse file's lock, and
// the perch is woken so that its loop re-reads the file. A refused alarm leaves the pulse file as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "platform/platform.hpp"

namespace vorn::ops {

using common::context::Context;

struct AlarmRequest {
    std::string perch;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> words;
};

struct AlarmSet {
    std::int64_t due = 0;    // epoch seconds
    std::int64_t now = 0;    // the clock reading the due time was computed from
    std::string body;        // as stored
    // For an alarm already due: whether the wake reached the perch's listener.
    enum class Firing { AtOnce, AtOnceIfListening, AtNextPoll } firing = Firing::AtNextPoll;
};

struct AlarmError {
    enum class Kind {
        Perch,     // the perch id is invalid or names no perch
        Refused,   // the time, the body or the pulse file: the message says why
        Body,      // the body could not be read; the message is the whole line
        Clock,     // the system clock could not be read
        Home,      // the pulses directory could not be made
        Failed,    // the pulse file could not be locked or written
    } kind;
    platform::Error error;
};

std::expected<AlarmSet, AlarmError> set_alarm(const Context& context, const AlarmRequest& request);

}  // namespace vorn::ops
