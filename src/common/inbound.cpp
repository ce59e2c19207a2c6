/*
 * Puts mail from other machines into the target perch's spool, or keeps it in a separate table
 * when it cannot go there. store writes a message and its id in one transaction and lets the id's
 * primary key decide whether the message is new. set_aside fills the undeliverable table;
 * deliver_set_aside later passes waiting entries through store and deletes those it took. If the
 * process stops between these two steps, the next attempt adds no second row as long as the spool
 * still remembers the id.
 */
#include "common/inbound.hpp"

#include "common/clock.hpp"
#include "common/id_validate.hpp"
#include "common/outbox.hpp"
#include "common/spool.hpp"
#include "common/vornery.hpp"

namespace common::inbound {
namespace {

constexpr const char* kCreateReceived =
    "CREATE TABLE IF NOT EXISTS received_ids (message_id TEXT PRIMARY KEY, received_at INTEGER NOT NULL) "
    "WITHOUT ROWID";
// OR IGNORE turns a known id into a statement that changes no row, which is how store recognises a
// repeat.
constexpr const char* kRemember = "INSERT OR IGNORE INTO received_ids (message_id, received_at) VALUES (?1, ?2)";
constexpr const char* kForget = "DELETE FROM received_ids WHERE received_at < ?1";

constexpr const char* kCreateAside =
    "CREATE TABLE IF NOT EXISTS undeliverable (\n"
    "    message_id TEXT PRIMARY KEY,\n"
    "    target TEXT NOT NULL,\n"
    "    from_id TEXT NOT NULL,\n"
    "    body TEXT NOT NULL,\n"
    "    reason TEXT NOT NULL,\n"
    "    received_at INTEGER NOT NULL,\n"
    "    awaits_perch INTEGER NOT NULL DEFAULT 0,\n"
    "    deferred INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr const char* kInsertAside =
    "INSERT OR IGNORE INTO undeliverable (message_id, target, from_id, body, reason, received_at, awaits_perch, "
    "deferred) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// read_aside fetches these columns by position, so both must change together. rowid puts entries
// with the same received_at in order of insertion.
constexpr const char* kSelectAside =
    "SELECT message_id, target, from_id, body, reason, received_at, awaits_perch, deferred FROM undeliverable "
    "ORDER BY received_at, rowid";
constexpr const char* kForgetAside = "DELETE FROM undeliverable WHERE message_id = ?1";

platform::Error not_found(const std::string& target) {
    return platform::Error{"no perch '" + target + "' on this machine", platform::ErrorKind::NotFound};
}

}  // namespace

Result<Stored> store(const Arrival& arrival, const std::filesystem::path& vornery) {
    // The target comes from another machine: it must name a perch directory, never a path.
    if (!id_validate::validate_id(arrival.target)) return std::unexpected(not_found(arrival.target));
    const auto dir = vornery / arrival.target;
    if (!platform::exists(dir)) return std::unexpected(not_found(arrival.target));
    auto db = spool::open_spool(arrival.target, vornery);
    if (!db) return std::unexpected(db.error());
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    if (auto made = db->exec(kCreateReceived); !made) return std::unexpected(made.error());
    // The write lock is taken at the start, so two processes storing the same id run one after the
    // other and the second one sees the first one's row.
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    auto remember = db->prepare(kRemember);
    if (!remember) return std::unexpected(remember.error());
    remember->bind(1, arrival.message_id).bind(2, *now);
    if (auto ran = remember->run(); !ran) return std::unexpected(ran.error());
    // The count belongs to the latest insert, update or delete, so it must be read before
    // insert_message runs.
    if (db->changes() == 0) return Stored::Repeat;  // the transaction rolls back: nothing changed
    if (auto ran = spool::insert_message(*db, arrival.from, arrival.body, arrival.deferred, *now); !ran) {
        return std::unexpected(ran.error());
    }
    auto forget = db->prepare(kForget);
    if (!forget) return std::unexpected(forget.error());
    // Eight days are 691200 seconds: an id stored at 1000000 is still kept at 1691200 and goes
    // with the next new message after that. A repeat returns earlier and clears nothing.
    forget->bind(1, *now - kKeepReceivedIds.count());
    if (auto ran = forget->run(); !ran) return std::unexpected(ran.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    // Comes after the commit, so the marker is not set for a message that was rolled back.
    vornery::touch_has_messages_in(dir);
    return Stored::New;
}

namespace {

// The directory has to come first, since SQLite does not create missing directories. The table is
// created if absent, so callers can prepare their statements at once.
Result<sqlite::Db> open_aside(const std::filesystem::path& home) {
    auto dir = outbox::federation_dir(home);
    if (!platform::exists(dir)) {
        if (auto made = platform::create_dirs_private(dir); !made) return std::unexpected(made.error());
    }
    auto db = sqlite::Db::open(dir / "undeliverable.db");
    if (!db) return db;
    if (auto made = db->exec(kCreateAside); !made) return std::unexpected(made.error());
    return db;
}

}  // namespace

// The first entry for an id wins: a repeat with another reason or another awaits_perch leaves the
// row as it was and still returns success.
Result<void> set_aside(const std::filesystem::path& home, const Arrival& arrival, const std::string& reason,
                       bool awaits_perch) {
    auto db = open_aside(home);
    if (!db) return std::unexpected(db.error());
    auto now = clock::now();
    if (!now) return std::unexpected(now.error());
    auto insert = db->prepare(kInsertAside);
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, arrival.message_id).bind(2, arrival.target).bind(3, arrival.from).bind(4, arrival.body);
    insert->bind(5, reason).bind(6, *now).bind(7, std::int64_t{awaits_perch ? 1 : 0});
    insert->bind(8, std::int64_t{arrival.deferred ? 1 : 0});
    return insert->run();
}

namespace {

// Collects all rows before returning, so the caller can delete from the table without a select
// still running over it. The bool in each pair is the deferred flag, which SetAside has no field
// for but store needs.
Result<std::vector<std::pair<SetAside, bool>>> read_aside(sqlite::Db& db) {
    auto select = db.prepare(kSelectAside);
    if (!select) return std::unexpected(select.error());
    std::vector<std::pair<SetAside, bool>> kept;
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        SetAside entry;
        entry.message_id = select->column_text(0).value_or("");
        entry.target = select->column_text(1).value_or("");
        entry.from = select->column_text(2).value_or("");
        entry.body = select->column_text(3).value_or("");
        entry.reason = select->column_text(4).value_or("");
        entry.received_at = select->column_int64(5).value_or(0);
        entry.awaits_perch = select->column_int64(6).value_or(0) != 0;
        kept.emplace_back(std::move(entry), select->column_int64(7).value_or(0) != 0);
    }
    return kept;
}

}  // namespace

Result<std::size_t> deliver_set_aside(const std::filesystem::path& home, const std::filesystem::path& vornery) {
    // Tested before open_aside, which would otherwise create the directory and an empty database
    // just to find nothing.
    if (!platform::exists(outbox::federation_dir(home) / "undeliverable.db")) return std::size_t{0};
    auto db = open_aside(home);
    if (!db) return std::unexpected(db.error());
    auto kept = read_aside(*db);
    if (!kept) return std::unexpected(kept.error());
    std::size_t delivered = 0;
    for (const auto& [entry, deferred] : *kept) {
        // Entries set aside for another reason are not tried again. For the others this asks for
        // info.json, where store itself asks only for the perch's directory.
        if (!entry.awaits_perch || !platform::exists(vornery / entry.target / "info.json")) continue;
        auto stored = store({entry.message_id, entry.target, entry.from, entry.body, deferred}, vornery);
        if (!stored) continue;  // its spool cannot take it yet (damaged, busy): it stays kept
        // Stored (or already there): only now is the kept copy let go.
        auto forget = db->prepare(kForgetAside);
        if (!forget) return std::unexpected(forget.error());
        forget->bind(1, entry.message_id);
        if (auto ran = forget->run(); !ran) return std::unexpected(ran.error());
        // A Repeat counts as well: the message is in the spool's memory and the kept copy is gone.
        ++delivered;
    }
    return delivered;
}

Result<std::vector<SetAside>> set_aside_list(const std::filesystem::path& home) {
    if (!platform::exists(outbox::federation_dir(home) / "undeliverable.db")) return std::vector<SetAside>{};
    auto db = open_aside(home);
    if (!db) return std::unexpected(db.error());
    auto kept = read_aside(*db);
    if (!kept) return std::unexpected(kept.error());
    std::vector<SetAside> entries;
    // Only the entries are moved out; the deferred flag matters to delivery alone.
    for (auto& [entry, deferred] : *kept) entries.push_back(std::move(entry));
    return entries;
}

}  // namespace common::inbound
