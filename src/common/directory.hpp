// Perches of other machines, as their bridges announce them: each bridge keeps one entry for its machine in the
// server's directory bucket (every perch with its state), and mirrors every other machine's entry into the home
// (<home>/federation/directory.db), so `vorn list` and `vorn send` know remote perches without asking the network.
// An entry not refreshed for kStaleAfter is stale: shown as such, never used to route mail.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace common::directory {

using platform::Result;

// A bridge announces its machine this often (and whenever its perches change); its entry turns stale after
// several missed announcements.
inline constexpr std::chrono::seconds kAnnounceEvery = std::chrono::minutes{1};
inline constexpr std::chrono::seconds kStaleAfter = std::chrono::minutes{10};

struct Perch {
    std::string id;
    std::string state;  // the perch record's state ("listener", "live", …)
    bool online = false;
    bool operator==(const Perch&) const = default;
};

// One machine's entry.
struct Machine {
    std::string name;
    std::int64_t updated = 0;  // seconds since the epoch, as its bridge wrote it
    std::vector<Perch> perches;
    bool operator==(const Machine&) const = default;
};

// The entry as it travels: {"machine":…,"updated":…,"perches":[{"id":…,"state":…,"online":…}]}.
std::string encode(const Machine& machine);
// An entry from the network: its machine must be `expected` (the key it was stored under) and every perch id
// valid; anything else is no entry.
std::optional<Machine> decode(std::string_view text, const std::string& expected);

bool stale(const Machine& machine, std::int64_t now);

// Replaces the home's mirror with `machines`, in one transaction.
Result<void> store(const std::filesystem::path& home, const std::vector<Machine>& machines);
// The mirror, machines by name; empty when there is none. Changes nothing on disk.
Result<std::vector<Machine>> read(const std::filesystem::path& home);

// The machines whose fresh entries hold a perch `id`, by name.
std::vector<std::string> machines_with(const std::vector<Machine>& machines, const std::string& id, std::int64_t now);

}  // namespace common::directory
