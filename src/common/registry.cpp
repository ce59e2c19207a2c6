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

// How a reader reaches the registry.
enum class Access {
    Open,      // open_registry: created, with its table, when missing
    Existing,  // sqlite::read_existing: nothing created or written; a missing registry or table has no rows
};

// What one select asks for: its statement, the id bound to ?1 (when it has one), and whether only the first row
// is read.
struct Select {
    const char* sql;
    const std::string* id = nullptr;
    bool first_only = false;
};

// The one reader of the registry: the rows of the select as `decode` makes them (a std::optional of the row),
// a row it makes nothing of skipped.
template <class Decode>
auto rows_in(sqlite::Db& db, Access access, Select select, Decode decode)
    -> Result<std::vector<typename std::invoke_result_t<Decode, const sqlite::Stmt&>::value_type>> {
    std::vector<typename std::invoke_result_t<Decode, const sqlite::Stmt&>::value_type> rows;
    auto stmt = db.prepare(select.sql);
    if (!stmt) {
        if (access == Access::Existing) {
            auto columns = sqlite::table_columns(db, "agents");
            if (columns && columns->empty()) return rows;
        }
        return std::unexpected(stmt.error());
    }
    if (select.id != nullptr) stmt->bind(1, *select.id);
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        if (auto decoded = decode(*stmt)) rows.push_back(std::move(*decoded));
        if (select.first_only) return rows;
    }
}

// rows_in on a connection of its own.
template <class Decode>
auto read_rows(const std::filesystem::path& base, Access access, Select select, Decode decode)
    -> decltype(rows_in(std::declval<sqlite::Db&>(), access, select, decode)) {
    if (access == Access::Open) {
        auto db = open_registry(base);
        if (!db) return std::unexpected(db.error());
        return rows_in(*db, access, select, decode);
    }
    using Rows = decltype(rows_in(std::declval<sqlite::Db&>(), access, select, decode));
    Rows rows;
    auto done = sqlite::read_existing(perch_files::registry(base), [&](sqlite::Db& db) -> Result<void> {
        rows = rows_in(db, access, select, decode);
        if (!rows) return std::unexpected(rows.error());
        return {};
    });
    if (!done) {
        // A missing registry has no rows.
        if (done.error().kind != platform::ErrorKind::NotFound) return std::unexpected(done.error());
        return Rows(std::in_place);
    }
    return rows;
}

// A row of kLookupListener; empty when a column does not have its type.
std::optional<Recorded> decode_listener(const sqlite::Stmt& stmt) {
    auto address = stmt.column_text(0);
    auto pid = stmt.column_int64(1);
    if (!address || !pid) return std::nullopt;
    return Recorded{*address, *pid};
}

// A row of kListAll; empty when a column does not have its type.
std::optional<Registration> decode_registration(const sqlite::Stmt& stmt) {
    auto id = stmt.column_text(0);
    auto address = stmt.column_text(1);
    auto pid = stmt.column_int64(2);
    auto started = stmt.column_text(3);
    if (!id || !address || !pid || !started) return std::nullopt;
    return Registration{*id, *address, *pid, *started};
}

// Runs one statement without rows on the registry, its parameters bound by `bind`.
template <class Bind>
Result<sqlite::Db> change(const std::filesystem::path& base, const char* sql, Bind bind) {
    auto db = open_registry(base);
    if (!db) return db;
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    bind(*stmt);
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    return db;
}

}  // namespace

Result<sqlite::Db> open_registry(const std::filesystem::path& base) {
    auto db = sqlite::Db::open(perch_files::registry(base));
    if (!db) return db;
    if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
    return db;
}

Result<void> register_address(const std::string& id, const std::string& address, const std::filesystem::path& base) {
    auto db = change(base, kRegister, [&](sqlite::Stmt& stmt) {
        stmt.bind(1, id).bind(2, address).bind(3, std::int64_t{platform::process_id()});
        stmt.bind(4, types::started_timestamp());
    });
    if (!db) return std::unexpected(db.error());
    return {};
}

Result<void> unregister_address(const std::string& id, const std::filesystem::path& base) {
    auto db = change(base, kUnregister, [&](sqlite::Stmt& stmt) { stmt.bind(1, id); });
    if (!db) return std::unexpected(db.error());
    return {};
}

Result<void> unregister_own_address(const std::string& id, std::uint32_t pid, const std::filesystem::path& base) {
    auto db = change(base, kUnregisterOwn, [&](sqlite::Stmt& stmt) { stmt.bind(1, id).bind(2, std::int64_t{pid}); });
    if (!db) return std::unexpected(db.error());
    return {};
}

Result<bool> unregister_exact(const Registration& row, const std::filesystem::path& base) {
    auto db = change(base, kUnregisterExact,
                     [&](sqlite::Stmt& stmt) { stmt.bind(1, row.id).bind(2, row.address).bind(3, row.pid); });
    if (!db) return std::unexpected(db.error());
    return db->changes() > 0;
}

Result<std::optional<std::string>> lookup_address(const std::string& id, const std::filesystem::path& base) {
    // The first row's address, even when it is not text: such a row has no address.
    auto rows = read_rows(base, Access::Open, {kLookup, &id, true}, [](const sqlite::Stmt& stmt) {
        return std::optional<std::optional<std::string>>(stmt.column_text(0));
    });
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? std::optional<std::string>{} : rows->front();
}

Result<std::optional<Recorded>> lookup_listener(const std::string& id, const std::filesystem::path& base) {
    auto rows = read_rows(base, Access::Open, {kLookupListener, &id, true}, decode_listener);
    if (!rows) return std::unexpected(rows.error());
    return rows->empty() ? std::optional<Recorded>{} : std::optional<Recorded>(rows->front());
}

HeldLookup::HeldLookup(std::filesystem::path base) : base_(std::move(base)) {}

Result<std::optional<Recorded>> HeldLookup::listener(const std::string& id) {
    // Where a kept connection would stop the doctor from moving a damaged registry aside, none is kept.
    if (!platform::open_files_can_be_renamed()) return lookup_listener(id, base_);
    std::lock_guard lock(mutex_);
    // Whichever file is at the path now: the doctor may have moved a damaged registry aside for a new one.
    auto identity = platform::file_identity(perch_files::registry(base_));
    if (!db_ || !identity || identity != identity_) {
        db_.reset();
        auto db = open_registry(base_);
        if (!db) return std::unexpected(db.error());
        db_.emplace(std::move(*db));
        identity_ = platform::file_identity(perch_files::registry(base_));
    }
    auto rows = rows_in(*db_, Access::Open, {kLookupListener, &id, true}, decode_listener);
    if (!rows) {
        db_.reset();  // opened afresh next time
        return std::unexpected(rows.error());
    }
    return rows->empty() ? std::optional<Recorded>{} : std::optional<Recorded>(rows->front());
}

Result<std::vector<Registration>> registrations(const std::filesystem::path& base) {
    return read_rows(base, Access::Open, {kListAll}, decode_registration);
}

Result<std::vector<Registration>> registrations_read_only(const std::filesystem::path& base) {
    return read_rows(base, Access::Existing, {kListAll}, decode_registration);
}

Result<std::optional<Registration>> lookup_registration(const std::string& id, const std::filesystem::path& base) {
    auto rows = registrations(base);
    if (!rows) return std::unexpected(rows.error());
    auto it = std::find_if(rows->begin(), rows->end(), [&](const Registration& r) { return r.id == id; });
    if (it == rows->end()) return std::optional<Registration>{};
    return std::optional<Registration>{*it};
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
    if (auto moved = sqlite::move_database(perch_files::registry(base), aside); !moved) return std::unexpected(moved.error());
    if (auto fresh = open_registry(base); !fresh) return std::unexpected(fresh.error());
    return aside;
}

}  // namespace common::listener
