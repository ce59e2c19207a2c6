/*
 * Stores a perch's messages in a SQLite table, where a row waits with delivered = 0 until it is
 * marked delivered or its time to live runs out. Writers insert rows first and touch the
 * has-messages marker afterwards. Readers get rows without changing their delivered flag, so
 * handing a message over takes two steps: read, then mark_delivered with the ids. The free
 * functions open the spool for one call, while a Spool keeps its connection across calls. Only
 * pending_counts_read_only goes round open_spool, so that counting creates nothing.
 */
#include "common/perch_files.hpp"
#include "common/spool.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>

#include "common/vornery.hpp"
#include "common/clock.hpp"
#include "sqlite/schema.hpp"
#include "sqlite/snapshot.hpp"

namespace common::spool {
namespace {

// AUTOINCREMENT keeps SQLite from giving out an id again, even after the purge has deleted the
// highest row. The statements that ask for id > ?1 rely on this: a new message is above any id
// seen before.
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
// SQLite uses a partial index only where a query's own WHERE implies the index's condition, so the
// statements on waiting rows must keep the plain term delivered = 0.
constexpr const char* kIndexWaiting = "CREATE INDEX IF NOT EXISTS messages_waiting ON messages(id) WHERE delivered = 0";
// An index on an expression serves only queries that write the same expression. The purge
// therefore repeats created_at + ttl_seconds and ttl_seconds > 0 just as they stand here.
constexpr const char* kIndexExpiry =
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages(created_at + ttl_seconds) WHERE ttl_seconds > 0";
constexpr const char* kInsertPlain =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
// This select and the next do not look at the time to live: they would return expired rows unless
// purge_expired has run just before.
constexpr const char* kSelectAll = "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
// A ring's reply: one sender's live rows after a given id, whatever their kind.
constexpr const char* kSelectFromAfter =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND id > ?1 AND from_id = ?2 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?3) ORDER BY id ASC";
// Like kSelectAll, it relies on a purge beforehand to leave expired rows out.
constexpr const char* kSelectPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// A row is live up to and including the second created_at + ttl_seconds, and a ttl of 0 or less
// never expires. With created_at 100 and ttl 30 it still counts at 130 and no longer at 131.
constexpr const char* kCountPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kCountNonDeferred =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// The exact opposite of the live test in the counts: strictly less, so the row that ends at 130 is
// deleted from 131 on. Change one comparison and the others must follow, or counts and reads
// disagree.
constexpr const char* kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// MAX over no rows is NULL, which becomes 0 here, below the first id SQLite gives out.
constexpr const char* kLastId = "SELECT COALESCE(MAX(id), 0) FROM messages";
// Delivered rows count as well, on purpose of the comparison: a body that was stored and already
// handed over is still there, and must not be stored again.
constexpr const char* kCountSince = "SELECT COUNT(*) FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3";


// Whether the spool already has what the statements of open_spool make: the table, the columns added since and
// both indexes. Read from the schema the connection loads anyway for its first statement.
bool schema_current(sqlite::Db& db) {
    if (!db.has_column("messages", "delivered") || !db.has_column("messages", "deferred")) return false;
    auto indexes = sqlite::index_names(db, "messages");
    // An unreadable index list counts as not current. That costs only time, as open_spool's
    // statements may be run again on a complete spool.
    if (!indexes) return false;
    auto has = [&](std::string_view name) { return std::find(indexes->begin(), indexes->end(), name) != indexes->end(); };
    return has("messages_waiting") && has("messages_expiry");
}

// Runs one prepared update per id and leaves the transaction to the caller, without which each
// update would commit by itself. An id with no row changes nothing and is no error, and a repeated
// id is harmless.
Result<void> mark_each(sqlite::Db& db, const std::vector<std::int64_t>& ids) {
    auto update = db.prepare(kMarkDelivered);
    if (!update) return std::unexpected(update.error());
    for (auto row : ids) {
        update->bind(1, row);
        if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next id needs this.
        if (auto reset = update->reset(); !reset) return std::unexpected(reset.error());
    }
    return {};
}

// Steps one of the waiting rows' SELECTs (id, from_id, body), `limit` rows at most; rows with unreadable columns
// are skipped.
Result<std::vector<WaitingMessage>> collect_waiting(sqlite::Stmt& select, std::size_t limit = SIZE_MAX) {
    std::vector<WaitingMessage> rows;
    while (rows.size() < limit) {
        auto row = select.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto row_id = select.column_int64(0);
        auto from = select.column_text(1);
        auto body = select.column_text(2);
        // A skipped row does not use up the limit: with a limit of 1 the result is the first
        // readable row, not an empty list.
        if (!row_id || !from || !body) continue;
        rows.push_back(WaitingMessage{*row_id, std::move(*from), std::move(*body)});
    }
    return rows;
}

// Binds nothing, so it suits only statements without parameters.
Result<std::vector<WaitingMessage>> select_waiting(sqlite::Db& db, const char* sql) {
    auto select = db.prepare(sql);
    if (!select) return std::unexpected(select.error());
    return collect_waiting(*select);
}

// The statement must take the current time as ?1 and return a single count. COUNT(*) yields a row
// even for an empty table, so only a failed step needs checking.
Result<std::int64_t> count_on(sqlite::Db& db, const char* sql, std::int64_t now) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, now);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return stmt->column_int64(0).value_or(0);
}

// Inserts the bodies with kInsertPlain on an open transaction.
Result<void> insert_each(sqlite::Db& db, const std::string& from, const std::vector<std::string>& bodies) {
    auto stmt = db.prepare(kInsertPlain);
    if (!stmt) return std::unexpected(stmt.error());
    // Read once, so all rows of a batch carry the same created_at; their order comes from their
    // ids.
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    for (const auto& body : bodies) {
        // A ttl of 0 means the row never expires, so the purge leaves it alone.
        stmt->bind(1, from).bind(2, body).bind(3, *now).bind(4, std::int64_t{0});
        if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error());
        if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error());
    }
    return {};
}

}  // namespace

// The id becomes a path component as it is, so it must have been validated before. Opening creates
// what is missing, directory and database included, even when the caller only wants to read.
Result<sqlite::Db> open_spool(const std::string& id, const std::filesystem::path& base) {
    auto dir = base / id;
    // SQLite creates a missing database file but not its directory, so the directory has to come
    // first.
    if (!platform::exists(dir)) {
        if (auto made = platform::create_dirs_private(dir); !made) return std::unexpected(made.error());
    }
    auto db = sqlite::Db::open(perch_files::PerchDir(dir).spool());
    if (!db) return db;
    // A spool that has it all needs none of the statements below, each of which would take and drop a read lock.
    if (schema_current(*db)) return db;
    // First of the statements, because the column additions and indexes below need the table. It
    // is also the only one whose failure stops the opening.
    if (auto created = db->exec(kCreateTable); !created) return std::unexpected(created.error());
    // Older spools lack these columns; on current ones both statements fail harmlessly.
    (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    // Delivered rows stay, so without these every drain, count and purge would read the whole table. After the
    // migrations: they need the delivered column. An index that cannot be made only costs speed.
    (void)db->exec(kIndexWaiting);
    (void)db->exec(kIndexExpiry);
    return db;
}

Result<Spool> Spool::open(std::string id, std::filesystem::path base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    // id and base are moved only now, after open_spool has used them. The Spool keeps both because
    // append needs the directory for its marker.
    return Spool(std::move(id), std::move(base), std::move(*db));
}

// Only inserts the row: it joins a transaction the caller has open, and touching the has-messages
// marker is left to the caller.
Result<void> insert_message(sqlite::Db& db, const std::string& from, const std::string& body, bool deferred,
                            std::int64_t now) {
    auto stmt = db.prepare(deferred ? kInsertDeferred : kInsertPlain);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, from).bind(2, body).bind(3, now).bind(4, std::int64_t{0});
    return stmt->run();
}

Result<void> Spool::append(const std::string& from, const std::string& body, bool deferred) {
    if (auto followed = db_.follow_busy_deadline(); !followed) return std::unexpected(followed.error());
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    // The insert comes before the marker. The other way round, a reader could clear the marker and
    // find nothing, and the row arriving after that would have no marker to announce it.
    if (auto ran = insert_message(db_, from, body, deferred, *now); !ran) return ran;
    // Into the directory the caller named: a fresh home lookup could stop the process after the insert committed.
    vornery::touch_has_messages_in(base_ / id_);
    return {};
}

// Returns the rows without marking them, so the same rows come back on the next read until
// mark_delivered gets their ids. A reader that stops in between loses no message.
Result<std::vector<WaitingMessage>> Spool::read_waiting(bool non_deferred_only) {
    if (auto followed = db_.follow_busy_deadline(); !followed) return std::unexpected(followed.error());
    // The selects have no expiry test of their own, so expired rows must go first. This makes the
    // read a write to the database as well.
    if (auto purged = purge_expired(db_); !purged) return std::unexpected(purged.error());
    return select_waiting(db_, non_deferred_only ? kSelectNonDeferred : kSelectAll);
}

// Shows deferred and other waiting rows alike, each with its creation time, and marks none. It
// still deletes expired rows, so it is not a read-only look.
Result<std::vector<SpoolEntry>> Spool::peek_all() {
    if (auto followed = db_.follow_busy_deadline(); !followed) return std::unexpected(followed.error());
    if (auto purged = purge_expired(db_); !purged) return std::unexpected(purged.error());
    auto stmt = db_.prepare(kSelectPeek);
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

Result<void> Spool::mark_delivered(const std::vector<std::int64_t>& ids) {
    // With nothing to mark, no write lock is taken.
    if (ids.empty()) return {};
    if (auto followed = db_.follow_busy_deadline(); !followed) return followed;
    // One transaction for the whole list, with the write lock taken at the start rather than at
    // the first update. The commit below is reached only when every update has run.
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto marked = mark_each(db_, ids); !marked) return marked;
    return tx->commit();
}

// Counts deferred rows too. It does not purge, since the statement leaves expired rows out by
// itself.
Result<std::int64_t> Spool::pending_count() {
    if (auto followed = db_.follow_busy_deadline(); !followed) return std::unexpected(followed.error());
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    return count_on(db_, kCountPending, *now);
}

// Opens a connection for this one message; a caller with many saves that cost by keeping a Spool
// or by using spool_messages.
Result<void> spool_message(const std::string& id, const std::string& from, const std::string& body,
                           const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->append(from, body, false);
}

Result<void> spool_message_deferred(const std::string& id, const std::string& from, const std::string& body,
                                    const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->append(from, body, true);
}

Result<std::vector<WaitingMessage>> read_waiting(const std::string& id, const std::filesystem::path& base,
                                                 bool non_deferred_only) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->read_waiting(non_deferred_only);
}

// Does not purge, so its statement tests expiry itself. With after_id 7, a row 8 from another
// sender and a row 9 from the wanted one, the result is row 9. The row stays waiting; to move on
// without marking it, pass its id as the next after_id.
Result<std::optional<WaitingMessage>> first_waiting_from(const std::string& id, const std::string& from,
                                                        std::int64_t after_id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto select = db->prepare(kSelectFromAfter);
    if (!select) return std::unexpected(select.error());
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    select->bind(1, after_id).bind(2, from).bind(3, *now);
    auto first = collect_waiting(*select, 1);
    if (!first) return std::unexpected(first.error());
    if (first->empty()) return std::optional<WaitingMessage>{};
    return std::move(first->front());
}

Result<void> mark_delivered(const std::string& id, const std::vector<std::int64_t>& ids,
                            const std::filesystem::path& base) {
    // Tested before opening, because opening would create the spool of a perch that has none.
    if (ids.empty()) return {};
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->mark_delivered(ids);
}

Result<std::int64_t> pending_count(const std::string& id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->pending_count();
}

Result<void> purge_expired(sqlite::Db& db) {
    auto stmt = db.prepare(kPurge);
    if (!stmt) return std::unexpected(stmt.error());
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    stmt->bind(1, *now);
    return stmt->run();
}


// Stores all bodies in one transaction, so a reader sees the whole batch or none of it. Ids rise
// in the order of the list, which is the order the selects return.
Result<void> spool_messages(const std::string& id, const std::string& from, const std::vector<std::string>& bodies,
                            const std::filesystem::path& base) {
    if (bodies.empty()) return {};
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    if (auto inserted = insert_each(*db, from, bodies); !inserted) return inserted;
    if (auto committed = tx->commit(); !committed) return committed;
    // Touched once, after the commit: until then another connection cannot see the rows, and a
    // reader clearing an earlier marker would miss them.
    vornery::touch_has_messages_in(base / id);
    return {};
}

// The id to note before sending, for use as after_id later. A purge can make this value drop, but
// new rows still get higher ids than any before.
Result<std::int64_t> last_message_id(const std::string& id, const std::filesystem::path& base) {
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    auto stmt = db->prepare(kLastId);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return stmt->column_int64(0).value_or(0);
}

// Stores only those bodies not yet held from this sender after after_id, and returns how many it
// added. If the list is a, a, b and one a is there, the first a uses that copy up, and the second
// a and b are inserted: the result is 2. The same call again then returns 0, so a send whose
// outcome is unknown can be repeated.
Result<std::size_t> spool_messages_missing(const std::string& id, const std::string& from,
                                           const std::vector<std::string>& bodies, std::int64_t after_id,
                                           const std::filesystem::path& base) {
    if (bodies.empty()) return std::size_t{0};
    auto db = open_spool(id, base);
    if (!db) return std::unexpected(db.error());
    // The write lock is taken before counting. Otherwise another writer could store the same
    // bodies between the count and the inserts, and they would be there twice.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    // How many copies of each body are already there; each listed copy uses one of them up.
    std::map<std::string, std::int64_t> held;
    auto count = db->prepare(kCountSince);
    if (!count) return std::unexpected(count.error());
    std::vector<std::string> missing;
    for (const auto& body : bodies) {
        auto it = held.find(body);
        // Each distinct body is counted in the database once; further copies in the list draw on
        // the remaining number in the map.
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
    // With nothing missing this inserts no rows and the commit changes nothing.
    if (auto inserted = insert_each(*db, from, missing); !inserted) return std::unexpected(inserted.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    // No new row, no marker: a reader is not woken for messages it may already have had.
    if (!missing.empty()) vornery::touch_has_messages_in(base / id);
    return missing.size();
}

// Counts live rows without opening the spool for writing, so listing a perch neither creates nor
// purges anything. An error from read_existing is passed on, not turned into zero counts.
Result<PendingCounts> pending_counts_read_only(const std::string& id, const std::filesystem::path& base) {
    PendingCounts counts;
    auto read = sqlite::read_existing(perch_files::PerchDir(base, id).spool(), [&](sqlite::Db& db) -> Result<void> {
        counts = {};
        // One read transaction, so that both counts see the same rows.
        if (auto begun = db.exec("BEGIN"); !begun) return std::unexpected(begun.error());
        // Both counts use this one time; with two, a row expiring in between could be in the first
        // and not in the second.
        auto now = clock::now();
        if (!now) return std::unexpected(now.error());
        auto all = count_on(db, kCountPending, *now);
        if (!all) {
            // The table comes with the first writer; a spool file without it holds nothing.
            auto columns = sqlite::table_columns(db, "messages");
            if (columns && columns->empty()) return {};
            return std::unexpected(all.error());
        }
        auto waiting = count_on(db, kCountNonDeferred, *now);
        if (!waiting) return std::unexpected(waiting.error());
        // The deferred number is the difference: 5 live rows with 3 not deferred give 3 and 2. It
        // cannot go negative, because the second count covers a subset of the first on the same
        // rows and time.
        counts = {*waiting, *all - *waiting};
        return db.exec("COMMIT");
    });
    if (!read) return std::unexpected(read.error());
    return counts;
}

}  // namespace common::spool
