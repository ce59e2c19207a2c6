// The perch table of `vorn list` and `vorn list-working`: what is known about each perch, gathered without
// changing anything on disk, and its rendering in at most 80 columns for ordinary identifiers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "vorn/perch.hpp"

namespace vorn::status {

struct PerchFacts {
    std::string id;
    std::optional<common::types::InfoJson> record;          // empty: no readable info.json
    std::optional<std::uint32_t> live_pid;                  // a running process that is provably the perch's
    bool online = false;                                    // its registered listener answers
    std::optional<common::spool::PendingCounts> pending;    // empty: the spool cannot be read; none counts 0
    std::optional<std::vector<std::int64_t>> alarms;       // their due times; empty: the pulse file cannot be read
};

// A perch of another machine, as the directory mirror has it.
struct RemoteFacts {
    std::string id;
    std::string machine;
    std::string state;
    bool online = false;
    bool stale = false;  // its machine's entry was not refreshed lately: shown, never routed to
};

// The facts of one perch. Reads its record's process, the registry rows given (probing the perch's listener with a
// connection that carries no frame), its spool and its pulse file in `pulses`, all read-only: a missing spool or
// pulse file is not created.
PerchFacts gather(const perch::Entry& entry, const std::vector<common::listener::Registration>& registry,
                  const std::filesystem::path& vornery, const std::filesystem::path& pulses);

// "agent2" before "agent10": runs of digits compare by value, everything else byte by byte.
bool natural_less(std::string_view a, std::string_view b);

// "3", "2d" (deferred only), "3+2d", "0"; "?" when unreadable.
std::string pending_text(const std::optional<common::spool::PendingCounts>& pending);
// "-" without alarms. While none is due: the count and the earliest due time in local time, "HH:MM" within a
// day, "Ddd HH:MM" within a week, else the date. Once some are due, how many: "3 due" when all are, "3 of 12 due"
// when not. "?" when unreadable.
std::string alarms_text(const std::optional<std::vector<std::int64_t>>& due_times, std::int64_t now);
// The first 8 characters, as a short commit hash is shown; "-" for none. `whoami` still matches the whole value.
std::string short_session(std::string_view session);

// The header and one line per perch, in the given order; columns are two blanks apart and lines carry no trailing
// blanks. Text from records is shown with '?' for characters that do not print, and a long mode is cut.
std::vector<std::string> table(const std::vector<PerchFacts>& perches, std::int64_t now);
// The same with other machines' perches after this machine's, each as ID@MACHINE (STATE "stale" and ONLINE "?"
// for a stale one; "-" where nothing is known here).
std::vector<std::string> table(const std::vector<PerchFacts>& perches, const std::vector<RemoteFacts>& remote,
                               std::int64_t now);

}  // namespace vorn::status
