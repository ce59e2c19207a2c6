/*
 * Keeps outgoing messages in an SQLite table until they are acknowledged. A row starts with sent
 * 0, and from there goes to 1 through mark_sent or to 2 when it is set aside; unsent offers only
 * the zeros, and forget_sent deletes only the ones. open creates the tables and reads the
 * identity, which message_id later joins with a row's number and token. Errors from the database
 * go back to the caller as results.
 */
#include "common/outbox.hpp"

#include "common/clock.hpp"

namespace common::outbox {
namespace {

// AUTOINCREMENT keeps SQLite from reusing the number of a deleted row, so numbers stay unique
// after forget_sent. The partial index holds waiting rows only, so looking for them does not slow
// down as sent rows pile up. The identity insert does nothing once a row is there, which lets the
// whole script run on every open.
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS outbox (\n"
    "    row INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    machine TEXT NOT NULL,\n"
    "    target TEXT NOT NULL,\n"
    "    from_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    deferred INTEGER NOT NULL DEFAULT 0,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    sent INTEGER NOT NULL DEFAULT 0,\n"  // 1 once acknowledged; 2 set aside, never sendable
    "    token TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS outbox_unsent ON outbox(row) WHERE sent = 0;\n"
    "CREATE TABLE IF NOT EXISTS outbox_identity (identity TEXT NOT NULL);\n"
    // SQLite's generator is seeded from the system's random source.
    "INSERT INTO outbox_identity (identity) SELECT lower(hex(randomblob(16)))\n"
    "    WHERE NOT EXISTS (SELECT 1 FROM outbox_identity)";
constexpr const char* kIdentity = "SELECT identity FROM outbox_identity LIMIT 1";
// Each row's token is random: the id a message travels under is known to its receiver only once it arrives, so
// no machine can publish a message under an id another machine will use (and have the real one dropped as a
// repeat).
constexpr const char* kInsert =
    "INSERT INTO outbox (machine, target, from_id, body, deferred, created_at, token) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, lower(hex(randomblob(16))))";
constexpr const char* kUnsent =
    "SELECT row, machine, target, from_id, body, deferred, token FROM outbox WHERE sent = 0 ORDER BY row ASC LIMIT ?1";
// Only a waiting row: a row set aside (2) while its round was sent stays set aside.
constexpr const char* kMarkSent = "UPDATE outbox SET sent = 1 WHERE row = ?1 AND sent = 0";
// Has no condition on sent, unlike kMarkSent, so a row ends at 2 whichever of the two statements
// runs first.
constexpr const char* kSetAside = "UPDATE outbox SET sent = 2 WHERE row = ?1";
constexpr const char* kCountUnsent = "SELECT COUNT(*) FROM outbox WHERE sent = 0";
// Waiting rows and rows set aside are kept whatever their age.
constexpr const char* kForget = "DELETE FROM outbox WHERE sent = 1 AND created_at < ?1";

}  // namespace

std::filesystem::path federation_dir(const std::filesystem::path& home) { return home / kFederation; }

Result<Outbox> Outbox::open(const std::filesystem::path& home) {
    auto dir = federation_dir(home);
    // A directory that already exists is used as it is; its permissions are not changed here.
    if (!platform::exists(dir)) {
        if (auto made = platform::create_dirs_private(dir); !made) return std::unexpected(made.error());
    }
    auto db = sqlite::Db::open(dir / "outbox.db");
    if (!db) return std::unexpected(db.error());
    {
        // The table and its identity together: two first senders at once make one identity.
        auto tx = sqlite::Transaction::begin_immediate(*db);
        // The write lock is taken up front. With a lock taken only at the first write, a second
        // opener could get in between.
        if (!tx) return std::unexpected(tx.error());
        if (auto made = db->exec(kCreate); !made) return std::unexpected(made.error());
        if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    }
    auto select = db->prepare(kIdentity);
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    auto identity = *row ? select->column_text(0) : std::nullopt;
    // Sixteen random bytes in hexadecimal make 32 characters. A missing or shorter identity fails
    // the open, since every message id is built on it.
    if (!identity || identity->size() != 32) {
        return std::unexpected(platform::Error{"the outbox has no identity", platform::ErrorKind::InvalidData});
    }
    return Outbox(std::move(*db), std::move(*identity));
}

Result<std::int64_t> Outbox::append(const Outgoing& message) {
    // The clock is read before anything is written, so a failing clock stores no row.
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    auto insert = db_.prepare(kInsert);
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, message.machine).bind(2, message.target).bind(3, message.from).bind(4, message.body);
    insert->bind(5, std::int64_t{message.deferred ? 1 : 0}).bind(6, *now);
    if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
    // SQLite keeps this value per connection, so an insert made by another process in between
    // cannot be returned by mistake.
    auto last = db_.prepare("SELECT last_insert_rowid()");
    if (!last) return std::unexpected(last.error());
    if (auto row = last->step(); !row) return std::unexpected(row.error());
    return last->column_int64(0).value_or(0);
}

// The limit applies to rows read, not rows returned: with a limit of 10 and one unreadable row
// among the first ten, the result holds nine. A database error part way discards the rows
// collected so far.
Result<std::vector<Queued>> Outbox::unsent(std::size_t limit) {
    auto select = db_.prepare(kUnsent);
    if (!select) return std::unexpected(select.error());
    select->bind(1, static_cast<std::int64_t>(limit));
    std::vector<Queued> rows;
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = select->column_int64(0);
        auto machine = select->column_text(1);
        auto target = select->column_text(2);
        auto from = select->column_text(3);
        auto body = select->column_text(4);
        auto deferred = select->column_int64(5);
        auto token = select->column_text(6);
        if (!id || !machine || !target || !from || !body || !deferred || !token) {
            // A row that cannot be read is never sendable, and left unsent it would hold back every row behind
            // it: it is set aside (sent 2), kept for the doctor.
            if (id) {
                auto aside = db_.prepare(kSetAside);
                if (!aside) return std::unexpected(aside.error());
                aside->bind(1, *id);
                if (auto ran = aside->run(); !ran) return std::unexpected(ran.error());
            }
            continue;
        }
        rows.push_back({*id, {std::move(*machine), std::move(*target), std::move(*from), std::move(*body), *deferred != 0},
                        std::move(*token)});
    }
    return rows;
}

Result<void> Outbox::set_aside(std::int64_t row) {
    auto aside = db_.prepare(kSetAside);
    if (!aside) return std::unexpected(aside.error());
    aside->bind(1, row);
    return aside->run();
}

// A number that matches no waiting row, because it is unknown, already sent or set aside, changes
// nothing and still counts as success.
Result<void> Outbox::mark_sent(std::int64_t row) {
    auto update = db_.prepare(kMarkSent);
    if (!update) return std::unexpected(update.error());
    update->bind(1, row);
    return update->run();
}

// The rows are committed together, so a failure part way returns before the commit. A number
// listed twice does no harm: the second update finds sent already 1.
Result<void> Outbox::mark_sent(const std::vector<std::int64_t>& rows) {
    if (rows.empty()) return {};
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    auto update = db_.prepare(kMarkSent);
    if (!update) return std::unexpected(update.error());
    for (auto row : rows) {
        update->bind(1, row);
        if (auto ran = update->run(); !ran) return ran;
        // SQLite refuses new bindings on a statement that has run and was not reset, so the next
        // row depends on this.
        if (auto reset = update->reset(); !reset) return reset;
    }
    return tx->commit();
}

Result<std::int64_t> Outbox::unsent_count() {
    auto count = db_.prepare(kCountUnsent);
    if (!count) return std::unexpected(count.error());
    if (auto row = count->step(); !row) return std::unexpected(row.error());
    // COUNT yields one row even for an empty table, so an empty outbox gives 0.
    return count->column_int64(0).value_or(0);
}

Result<std::optional<std::int64_t>> Outbox::oldest_unsent() {
    auto select = db_.prepare("SELECT MIN(created_at) FROM outbox WHERE sent = 0");
    if (!select) return std::unexpected(select.error());
    if (auto row = select->step(); !row) return std::unexpected(row.error());
    // MIN over no rows is NULL, which comes back as an empty optional and not as time 0.
    return select->column_int64(0);
}

// Counts rows that unsent could not read together with those a caller passed to set_aside; the
// table does not tell them apart.
Result<std::int64_t> Outbox::set_aside_count() {
    auto count = db_.prepare("SELECT COUNT(*) FROM outbox WHERE sent = 2");
    if (!count) return std::unexpected(count.error());
    if (auto row = count->step(); !row) return std::unexpected(row.error());
    return count->column_int64(0).value_or(0);
}

// Age is measured from when a row was stored, not when it was sent, so an old row can go right
// after its acknowledgement. The limit is exclusive: with before at 1000, a row from 999 goes and
// one from 1000 stays.
Result<void> Outbox::forget_sent(std::int64_t before) {
    auto forget = db_.prepare(kForget);
    if (!forget) return std::unexpected(forget.error());
    forget->bind(1, before);
    return forget->run();
}

// Uses only stored values and draws nothing new, so publishing a row again after a restart gives
// the same id. Row 7 on "laptop" starts with "laptop/", then the identity, then "/7/" and the
// token.
std::string message_id(const std::string& machine, const std::string& identity, const Queued& row) {
    return machine + "/" + identity + "/" + std::to_string(row.row) + "/" + row.token;
}

}  // namespace common::outbox
