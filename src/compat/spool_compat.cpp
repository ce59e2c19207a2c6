/*
 * Builds three drains on one routine, plus a peek and a count that open the spool themselves.
 * drain opens the spool, begins a transaction, selects rows according to Take, marks each
 * delivered, and commits before it hands any text back. A return on error before that commit
 * leaves the rows waiting.
 */
#include "compat/spool_compat.hpp"

namespace common::spool {
namespace {

constexpr const char* kSelectOldest =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";

enum class Take { Oldest, All, NonDeferred };

// Purged, then the oldest waiting row; unlike the bulk reads, an unreadable one is an error.
Result<std::vector<WaitingMessage>> oldest(sqlite::Db& db) {
    // Purging first keeps an expired row from being picked as the oldest.
    if (auto purged = purge_expired(db); !purged) return std::unexpected(purged.error());
    auto select = db.prepare(kSelectOldest);
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    // No row is an ordinary empty result, not an error; drain_one turns it into an empty optional.
    if (!*row) return std::vector<WaitingMessage>{};
    auto row_id = select->column_int64(0);
    auto from = select->column_text(1);
    auto body = select->column_text(2);
    // Failing here also stops drain before it marks anything, so the row stays undelivered.
    if (!row_id || !from || !body) return std::unexpected(platform::Error{"spool row has unreadable columns"});
    return std::vector<WaitingMessage>{{*row_id, std::move(*from), std::move(*body)}};
}

// Purge, select, mark the selected rows delivered, commit: all or nothing.
Result<std::vector<std::string>> drain(Take take, const std::string& id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    auto& db = spool->db();
    // Begun before the select: a write lock taken only at the update would let two drains read the
    // same row first.
    auto tx = sqlite::Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    // Inside the transaction, read_waiting purges and selects as every reader of the mail does.
    auto rows = take == Take::Oldest ? oldest(db) : spool->read_waiting(take == Take::NonDeferred);
    if (!rows) return std::unexpected(rows.error());

    auto update = db.prepare(kMarkDelivered);
    if (!update) return std::unexpected(update.error());
    std::vector<std::string> texts;
    for (const auto& row : *rows) {
        update->bind(1, row.id);
        if (auto ran = update->run(); !ran) return std::unexpected(ran.error());
        // The one statement serves every row, and SQLite needs it reset before it can be bound
        // again.
        if (auto reset = update->reset(); !reset) return std::unexpected(reset.error());
        texts.push_back(drained_text(row.from_id, row.body));
    }
    // A failed commit returns the error and no texts, so messages still waiting are not also
    // handed out.
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return texts;
}

}  // namespace

std::string drained_text(const std::string& from_id, const std::string& body) {
    // An empty sender adds no header: hi from ann becomes __REPLY_TO__:ann, a line feed and hi;
    // with no sender it stays hi.
    if (from_id.empty()) return body;
    return "__REPLY_TO__:" + from_id + "\n" + body;
}

Result<std::optional<std::string>> drain_one(const std::string& id, const std::filesystem::path& base) {
    auto texts = drain(Take::Oldest, id, base);
    if (!texts) return std::unexpected(texts.error());
    if (texts->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(texts->front())};
}

Result<std::vector<std::string>> drain_all(const std::string& id, const std::filesystem::path& base) {
    return drain(Take::All, id, base);
}

Result<std::vector<std::string>> drain_non_deferred(const std::string& id, const std::filesystem::path& base) {
    return drain(Take::NonDeferred, id, base);
}

Result<std::vector<SpoolEntry>> peek_all(const std::string& id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->peek_all();
}

Result<std::int64_t> pending_count_non_deferred(const std::string& id, const std::filesystem::path& base) {
    // Held open while counting: the count reads the spool as listing does, which changes nothing, so the table
    // and its migrations come from this open.
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    auto counts = pending_counts_read_only(id, base);
    if (!counts) return std::unexpected(counts.error());
    return counts->waiting;
}

}  // namespace common::spool
