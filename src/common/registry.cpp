#include "common/registry.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/perch_files.hpp"
#include "common/types.hpp"
#include "sqlite/schema.hpp"
#include "sqlite/snapshot.hpp"

namespace common::listener {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
// The columns kCreateTable makes, as the statements below need them.
constexpr sqlite::ExpectedColumn kColumns[] = {
    {"id", "TEXT", true, true}, {"address", "TEXT"}, {"pid", "INTEGER"}, {"started", "TEXT"}};
constexpr const char* kRegister = "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kUnregisterOwn = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr const char* kLookup = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kLookupListener = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr const char* kListAll = "SELECT id, address, pid, started FROM agents ORDER BY id";
constexpr const char* kUnregisterExact = "DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3";

// The rows of kListAll; a row whose columns do not have their types is skipped.
Result<void> read_registrations(sqlite::Stmt& stmt, std::vector<Registration>& rows) {
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto id = stmt.column_text(0);
        auto address = stmt.column_text(1);
        auto pid = stmt.column_int64(2);
        auto started = stmt.column_text(3);
        if (id && address && pid && started) rows.push_back({*id, *address, *pid, *started});
    }
}

}  // namespace

Result<sqlite::Db> open_registry(const std::filesystem::path& base) {
    auto db = sqlite::Db::open(perch_files::registry(base));
    if (!db) return db;
    if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
    return db;
}

Result<void> register_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kRegister);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, address).bind(3, std::int64_t{platform::process_id()}).bind(4, types::started_timestamp());
    return stmt->run();
}

Result<void> unregister_address(const std::string& id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kUnregister);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    return stmt->run();
}

Result<void> unregister_own_address(const std::string& id, std::uint32_t pid, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kUnregisterOwn);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, std::int64_t{pid});
    return stmt->run();
}

Result<std::optional<std::string>> lookup_address(const std::string& id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kLookup);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_text(0);
}

Result<std::optional<Recorded>> lookup_listener(const std::string& id, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kLookupListener);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Recorded>{};
    auto address = stmt->column_text(0);
    auto pid = stmt->column_int64(1);
    // A row whose columns do not have their types names no listener.
    if (!address || !pid) return std::optional<Recorded>{};
    return std::optional<Recorded>{Recorded{*address, *pid}};
}

Result<std::vector<Registration>> registrations(const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kListAll);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Registration> rows;
    if (auto read = read_registrations(*stmt, rows); !read) return std::unexpected(read.error());
    return rows;
}

Result<std::vector<Registration>> registrations_read_only(const std::filesystem::path& base) {
    std::vector<Registration> rows;
    auto read = sqlite::read_existing(perch_files::registry(base), [&](sqlite::Db& db) -> Result<void> {
        rows.clear();
        auto stmt = db.prepare(kListAll);
        if (!stmt) {
            auto columns = sqlite::table_columns(db, "agents");
            if (columns && columns->empty()) return {};
            return std::unexpected(stmt.error());
        }
        return read_registrations(*stmt, rows);
    });
    if (!read && read.error().kind != platform::ErrorKind::NotFound) return std::unexpected(read.error());
    return rows;
}

Result<std::optional<Registration>> lookup_registration(const std::string& id, const std::filesystem::path& base) {
    auto rows = registrations(base);
    if (!rows) return std::unexpected(rows.error());
    auto it = std::find_if(rows->begin(), rows->end(), [&](const Registration& r) { return r.id == id; });
    if (it == rows->end()) return std::optional<Registration>{};
    return std::optional<Registration>{*it};
}

Result<bool> unregister_exact(const Registration& row, const std::filesystem::path& base) {
    auto db = open_registry(base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kUnregisterExact);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, row.id).bind(2, row.address).bind(3, row.pid);
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return db->changes() > 0;
}

// ---- health (doctor) ----

Result<std::optional<std::string>> registry_damage(const std::filesystem::path& base) {
    using Found = std::optional<std::string>;
    auto damaged = [](const platform::Error& e) { return e.kind == platform::ErrorKind::InvalidData; };
    auto db = sqlite::Db::open(perch_files::registry(base));
    if (!db) return damaged(db.error()) ? Result<Found>(Found(db.error().message)) : std::unexpected(db.error());
    auto check = sqlite::quick_check(*db);
    if (!check) return damaged(check.error()) ? Result<Found>(Found(check.error().message)) : std::unexpected(check.error());
    if (*check != "ok") return Found("integrity check: " + *check);
    auto columns = sqlite::table_columns(*db, "agents");
    if (!columns) return std::unexpected(columns.error());
    // A missing table is no damage: opening the registry creates it.
    if (columns->empty()) return Found();
    if (auto why = sqlite::schema_mismatch(*columns, kColumns)) return Found("the agents table is not ours: " + *why);
    return Found();
}

Result<std::filesystem::path> replace_damaged_registry(const std::filesystem::path& base) {
    auto aside = base / (".registry.damaged-" + std::to_string(platform::process_id()) + "-" +
                         platform::epoch_nanos_decimal().value_or("0"));
    // The side files go first: left behind, they would be adopted by the fresh registry that the next opener
    // creates.
    for (const char* side : {"-wal", "-shm"}) {
        auto from = perch_files::registry(base).string() + std::string(side);
        if (!platform::exists(from)) continue;
        if (auto moved = platform::rename_noreplace(from, aside.string() + side); !moved) {
            return std::unexpected(moved.error());
        }
    }
    if (auto moved = platform::rename_noreplace(perch_files::registry(base), aside); !moved) return std::unexpected(moved.error());
    if (auto fresh = open_registry(base); !fresh) return std::unexpected(fresh.error());
    return aside;
}

}  // namespace common::listener
