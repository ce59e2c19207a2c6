#include "common/spool.hpp"

#include <map>

#include "common/vornery.hpp"
#include "common/clock.hpp"

namespace common::spool {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr const char* kInsertPlain =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr const char* kSelectOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* kSelectAll = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr const char* kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kLastId = "SELECT COALESCE(MAX(id), 0) FROM messages";
constexpr const char* kCountSince = "SELECT COUNT(*) FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3";

Result<void> insert(const char* sql, const std::string& id, const std::string& from, const std::string& body,
                    const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, from).bind(2, body).bind(3, clock::now_secs()).bind(4, std::int64_t{0});
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
    vornery::touch_has_messages(id);
    return {};
}

Result<void> mark_each(sqlite::Db& db, const std::vector<std::int64_t>& ids) {
    auto update = db.prepare(kMarkDelivered);
    if (!update) return std::unexpected(update.error());
    for (auto row : ids) {
        update->bind(1, row);
        if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
        if (auto reset = update->reset(); !reset) return std::unexpected(reset.error());
    }
    return {};
}

// Purge, select with `sql`, mark the selected rows delivered, commit: all or nothing. With `strict_row` an
// unreadable row is an error instead of being skipped.
Result<std::vector<std::string>> drain(const char* sql, const std::string& id, const std::filesystem::path& base,
                                       bool strict_row) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());

    auto select = db->prepare(sql);
    if (!select) return std::unexpected(select.error());
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto row_id = select->column_int64(0);
        auto from = select->column_text(1);
        auto body = select->column_text(2);
        if (!row_id || !from || !body) {
            if (strict_row) return std::unexpected(platform::Error{"spool row has unreadable columns"});
            continue;
        }
        ids.push_back(*row_id);
        texts.push_back(drained_text(*from, *body));
    }
    if (auto marked = mark_each(*db, ids); !marked) return std::unexpected(marked.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return texts;
}

Result<std::int64_t> count(const char* sql, const std::string& id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, clock::now_secs());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return stmt->column_int64(0).value_or(0);
}

// Inserts the bodies with kInsertPlain on an open transaction.
Result<void> insert_each(sqlite::Db& db, const std::string& from, const std::vector<std::string>& bodies) {
    auto stmt = db.prepare(kInsertPlain);
    if (!stmt) return std::unexpected(stmt.error());
    auto now = clock::now_secs();
    for (const auto& body : bodies) {
        stmt->bind(1, from).bind(2, body).bind(3, now).bind(4, std::int64_t{0});
        if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
        if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error());
    }
    return {};
}

}  // namespace

std::string drained_text(const std::string& from_id, const std::string& body) {
    if (from_id.empty()) return body;
    return "__REPLY_TO__:" + from_id + "\n" + body;
}

Result<sqlite::Db> open_spool(const std::string& id, const std::filesystem::path& base) {
    auto dir = base / id;
    if (!platform::exists(dir)) {
        if (auto made = platform::create_dirs_private(dir); !made) return std::unexpected(made.error());
    }
    auto db = sqlite::Db::open(dir / "spool.db");
    if (!db) return db;
    if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
    // Older spools lack these columns; on current ones both statements fail harmlessly.
    (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    return db;
}

Result<void> spool_message(const std::string& id, const std::string& from, const std::string& body,
                           const std::filesystem::path& base) {
    return insert(kInsertPlain, id, from, body, base);
}

Result<void> spool_message_deferred(const std::string& id, const std::string& from, const std::string& body,
                                    const std::filesystem::path& base) {
    return insert(kInsertDeferred, id, from, body, base);
}

Result<std::optional<std::string>> drain_one(const std::string& id, const std::filesystem::path& base) {
    auto texts = drain(kSelectOne, id, base, true);
    if (!texts) return std::unexpected(texts.error());
    if (texts->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(texts->front())};
}

Result<std::vector<std::string>> drain_all(const std::string& id, const std::filesystem::path& base) {
    return drain(kSelectAll, id, base, false);
}

Result<std::vector<std::string>> drain_non_deferred(const std::string& id, const std::filesystem::path& base) {
    return drain(kSelectNonDeferred, id, base, false);
}

Result<std::vector<SpoolEntry>> peek_all(const std::string& id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    if (auto purged = purge_expired(*db); !purged) return std::unexpected(purged.error());
    auto stmt = db->prepare(kSelectPeek);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SpoolEntry> entries;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto row_id = stmt->column_int64(0);
        auto from = stmt->column_text(1);
        auto body = stmt->column_text(2);
        auto created = stmt->column_int64(3);
        if (!row_id || !from || !body || !created) continue;
        entries.push_back(SpoolEntry{*row_id, std::move(*from), std::move(*body), *created});
    }
    return entries;
}

Result<void> mark_delivered(const std::string& id, const std::vector<std::int64_t>& ids,
                            const std::filesystem::path& base) {
    if (ids.empty()) return {};
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto marked = mark_each(*db, ids); !marked) return marked;
    return tx->commit();
}

Result<std::int64_t> pending_count(const std::string& id, const std::filesystem::path& base) {
    return count(kCountPending, id, base);
}

Result<std::int64_t> pending_count_non_deferred(const std::string& id, const std::filesystem::path& base) {
    return count(kCountNonDeferred, id, base);
}

Result<void> purge_expired(sqlite::Db& db) {
    auto stmt = db.prepare(kPurge);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, clock::now_secs());
    return stmt->run();
}


Result<void> spool_messages(const std::string& id, const std::string& from, const std::vector<std::string>& bodies,
                            const std::filesystem::path& base) {
    if (bodies.empty()) return {};
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto inserted = insert_each(*db, from, bodies); !inserted) return inserted;
    if (auto committed = tx->commit(); !committed) return committed;
    vornery::touch_has_messages(id);
    return {};
}

Result<std::int64_t> last_message_id(const std::string& id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kLastId);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return stmt->column_int64(0).value_or(0);
}

Result<std::size_t> spool_messages_missing(const std::string& id, const std::string& from,
                                           const std::vector<std::string>& bodies, std::int64_t after_id,
                                           const std::filesystem::path& base) {
    if (bodies.empty()) return std::size_t{0};
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    // How many copies of each body are already there; each listed copy uses one of them up.
    std::map<std::string, std::int64_t> held;
    auto count = db->prepare(kCountSince);
    if (!count) return std::unexpected(count.error());
    std::vector<std::string> missing;
    for (const auto& body : bodies) {
        auto it = held.find(body);
        if (it == held.end()) {
            count->bind(1, after_id).bind(2, from).bind(3, body);
            auto row = count->step();
            if (!row) return std::unexpected(row.error());
            it = held.emplace(body, count->column_int64(0).value_or(0)).first;
            if (auto reset = count->reset(); !reset) return std::unexpected(reset.error());
        }
        if (it->second > 0) {
            --it->second;
        } else {
            missing.push_back(body);
        }
    }
    if (auto inserted = insert_each(*db, from, missing); !inserted) return std::unexpected(inserted.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    if (!missing.empty()) vornery::touch_has_messages(id);
    return missing.size();
}

}  // namespace common::spool
