/*
 * Keeps perch lists of machines in two forms: JSON text for the network and rows of a SQLite file
 * in the home. decode admits an entry only as a whole, store replaces the whole table, and read
 * groups the rows back into machines, from which machines_with picks the fresh ones that hold a
 * given perch. The updated time goes along through each of these forms and decides staleness.
 */
#include "common/directory.hpp"

#include <algorithm>

#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/outbox.hpp"
#include "sqlite/db.hpp"
#include "sqlite/snapshot.hpp"

namespace common::directory {
namespace {

// The primary key allows one row per machine and perch, and WITHOUT ROWID stores the rows in that
// key's order, the one kSelect asks for.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS directory (\n"
    "    machine TEXT NOT NULL,\n"
    "    perch TEXT NOT NULL,\n"
    "    state TEXT NOT NULL,\n"
    "    online INTEGER NOT NULL,\n"
    "    updated INTEGER NOT NULL,\n"
    "    PRIMARY KEY (machine, perch)\n"
    ") WITHOUT ROWID";
// Should a list name the same perch twice for one machine, the later row replaces the earlier
// instead of failing the store.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO directory (machine, perch, state, online, updated) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kSelect = "SELECT machine, perch, state, online, updated FROM directory ORDER BY machine, perch";
// The most perches one entry may carry: an entry is one message, and a machine with more is not a user's.
constexpr std::size_t kMaxPerches = 4096;
constexpr std::size_t kMaxStateBytes = 32;

std::filesystem::path mirror_file(const std::filesystem::path& home) {
    return outbox::federation_dir(home) / "directory.db";
}

bool valid_id(const std::string& id) { return id_validate::validate_id(id).has_value(); }

}  // namespace

std::string encode(const Machine& machine) {
    json::Json perches = json::Json::array();
    for (const auto& p : machine.perches) perches.push_back({{"id", p.id}, {"state", p.state}, {"online", p.online}});
    json::Json entry = {{"machine", machine.name}, {"updated", machine.updated}, {"perches", std::move(perches)}};
    // The fallback {} lacks the members decode asks for, so a receiver discards it as no entry.
    return json::dump(entry).value_or("{}");
}

// Rejects the whole entry at the first bad field, so a caller never gets a partial perch list. The
// perch count is tested before the loop, so an oversized array costs no work per perch.
std::optional<Machine> decode(std::string_view text, const std::string& expected) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Machine machine;
    const auto* name = json::member(*parsed, "machine");
    const auto* updated = json::member(*parsed, "updated");
    const auto* perches = json::member(*parsed, "perches");
    if (!name || !updated || !perches || !perches->is_array() || perches->size() > kMaxPerches) return std::nullopt;
    auto name_text = json::as_string(*name);
    auto when = json::as_i64(*updated);
    if (!name_text || *name_text != expected || !valid_id(*name_text) || !when) return std::nullopt;
    machine.name = *name_text;
    machine.updated = *when;
    for (const auto& p : *perches) {
        if (!p.is_object()) return std::nullopt;
        const auto* id = json::member(p, "id");
        const auto* state = json::member(p, "state");
        const auto* online = json::member(p, "online");
        auto id_text = id ? json::as_string(*id) : std::nullopt;
        auto state_text = state ? json::as_string(*state) : std::nullopt;
        if (!id_text || !valid_id(*id_text) || !state_text || !valid_id(*state_text) ||
            state_text->size() > kMaxStateBytes || !online || !online->is_boolean()) {
            return std::nullopt;
        }
        machine.perches.push_back({*id_text, *state_text, online->get<bool>()});
    }
    return machine;
}

// The limit itself is still fresh: with 600 seconds, an entry written at 1000 is fresh at 1600 and
// stale at 1601.
bool stale(const Machine& machine, std::int64_t now) { return now - machine.updated > kStaleAfter.count(); }

Result<void> store(const std::filesystem::path& home, const std::vector<Machine>& machines) {
    auto dir = outbox::federation_dir(home);
    if (!platform::exists(dir)) {
        if (auto made = platform::create_dirs_private(dir); !made) return std::unexpected(made.error());
    }
    auto db = sqlite::Db::open(mirror_file(home));
    if (!db) return std::unexpected(db.error());
    if (auto made = db->exec(kCreate); !made) return std::unexpected(made.error());
    // Takes SQLite's write lock before the delete, so that the delete and the inserts land
    // together and a reader sees either the old mirror or the new one.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto cleared = db->exec("DELETE FROM directory"); !cleared) return std::unexpected(cleared.error());
    auto insert = db->prepare(kInsert);
    if (!insert) return std::unexpected(insert.error());
    // Rows exist per perch, so a machine with an empty list leaves nothing in the mirror and read
    // does not return it.
    for (const auto& machine : machines) {
        for (const auto& p : machine.perches) {
            insert->bind(1, machine.name).bind(2, p.id).bind(3, p.state);
            insert->bind(4, std::int64_t{p.online ? 1 : 0}).bind(5, machine.updated);
            if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
            // SQLite accepts new bindings only on a statement that has been reset, and the next
            // perch reuses this one.
            if (auto reset = insert->reset(); !reset) return std::unexpected(reset.error());
        }
    }
    return tx->commit();
}

Result<std::vector<Machine>> read(const std::filesystem::path& home) {
    std::vector<Machine> machines;
    auto done = sqlite::read_existing(mirror_file(home), [&](sqlite::Db& db) -> Result<void> {
        // Clears what an earlier run of this callback may have collected, so a repeated run cannot
        // double the rows.
        machines.clear();
        auto select = db.prepare(kSelect);
        if (!select) {
            // A mirror without its table yet holds nothing.
            return {};
        }
        for (;;) {
            auto row = select->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            auto machine = select->column_text(0);
            auto perch = select->column_text(1);
            auto state = select->column_text(2);
            auto online = select->column_int64(3);
            auto updated = select->column_int64(4);
            if (!machine || !perch || !state || !online || !updated) continue;
            // Relies on the order of kSelect: a machine's rows are adjacent, so a changed name
            // starts the next machine.
            if (machines.empty() || machines.back().name != *machine) machines.push_back({*machine, *updated, {}});
            // Should the rows of one machine differ in time, the oldest counts, so the machine
            // turns stale with its oldest row.
            machines.back().updated = std::min(machines.back().updated, *updated);
            machines.back().perches.push_back({*perch, *state, *online != 0});
        }
    });
    if (!done && done.error().kind == platform::ErrorKind::NotFound) return std::vector<Machine>{};
    if (!done) return std::unexpected(done.error());
    return machines;
}

std::vector<std::string> machines_with(const std::vector<Machine>& machines, const std::string& id, std::int64_t now) {
    std::vector<std::string> names;
    for (const auto& machine : machines) {
        if (stale(machine, now)) continue;
        for (const auto& p : machine.perches) {
            if (p.id == id) {
                names.push_back(machine.name);
                break;
            }
        }
    }
    return names;
}

}  // namespace common::directory
