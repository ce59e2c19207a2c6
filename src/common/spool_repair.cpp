#include "common/spool_repair.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "common/delivery.hpp"
#include "common/perch_files.hpp"
#include "common/spool.hpp"
#include "common/vornery.hpp"
#include "sqlite/schema.hpp"
#include "sqlite/snapshot.hpp"

namespace common::spool {
namespace {

// How long a replacement waits for a reader to finish its delivery step.
constexpr std::chrono::seconds kDeliveryPatience{5};
constexpr sqlite::ExpectedColumn kColumns[] = {
    {"id", "INTEGER", true, true}, {"from_id", "TEXT"},          {"body", "TEXT"},
    {"created_at", "INTEGER"},     {"ttl_seconds", "INTEGER"},   {"delivered", "INTEGER", false},
    {"deferred", "INTEGER", false}};
// Typed and hex-encoded, so that bytes that are not UTF-8 text come through the checks unharmed.
constexpr const char* kScanUndelivered =
    "SELECT id, typeof(from_id), hex(from_id), typeof(body), hex(body) FROM messages WHERE delivered = 0 ORDER BY id ASC";
// Every column of a row as an exported line shows it (export_line): its type and its bytes in hex.
#define VORN_RAW_COLUMNS                                                                                           \
    "typeof(id), hex(id), typeof(from_id), hex(from_id), typeof(body), hex(body), typeof(created_at), "             \
    "hex(created_at), typeof(ttl_seconds), hex(ttl_seconds), typeof(delivered), hex(delivered), typeof(deferred), " \
    "hex(deferred)"
constexpr const char* kRowRaw = "SELECT " VORN_RAW_COLUMNS " FROM messages WHERE id = ?1";
// What is left of a damaged spool, read from both ends, since a scan stops at the first damaged page: then the
// row id, and whether the row waits.
constexpr const char* kRowsRawUp =
    "SELECT " VORN_RAW_COLUMNS ", id, delivered IS NOT 1 FROM messages ORDER BY id ASC";
constexpr const char* kRowsRawDown =
    "SELECT " VORN_RAW_COLUMNS ", id, delivered IS NOT 1 FROM messages WHERE id > ?1 ORDER BY id DESC";
#undef VORN_RAW_COLUMNS
constexpr const char* kDeleteRow = "DELETE FROM messages WHERE id = ?1";
constexpr const char* kCountUndelivered = "SELECT COUNT(*) FROM messages WHERE delivered IS NOT 1";
constexpr const char* kSeal =
    "CREATE TRIGGER IF NOT EXISTS perch_removed BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'perch removed'); END";
constexpr const char* kUnseal = "DROP TRIGGER IF EXISTS perch_removed";
constexpr const char* kIsSealed = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'perch_removed'";

std::string unhex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return bytes;
}

// A column as the drains read it: text that is valid UTF-8.
bool readable_text(std::string_view type, std::string_view hex) {
    return type == "text" && platform::is_valid_utf8(unhex(hex));
}

// One exported column: numbers and printable text as they are, NULL, anything else as an SQL hex literal.
std::string export_field(std::string_view type, std::string_view hex) {
    if (type == "null") return "NULL";
    auto bytes = unhex(hex);
    if (type == "integer" || type == "real") return bytes;
    bool printable = type == "text" && platform::is_valid_utf8(bytes) && bytes != "NULL" && !bytes.starts_with("x'") &&
                     std::none_of(bytes.begin(), bytes.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; });
    return printable ? bytes : "x'" + std::string(hex) + "'";
}

// One exported row, from a statement whose first columns are the raw columns: its seven columns separated by tabs,
// then a line feed.
std::string export_line(const sqlite::Stmt& raw) {
    std::string line;
    for (int column = 0; column < 7; ++column) {
        if (column > 0) line += '\t';
        line += export_field(raw.column_text(2 * column).value_or(""), raw.column_text(2 * column + 1).value_or(""));
    }
    return line + '\n';
}

// Writes exported lines under a header saying what they are into the new file `name` beside the spool, flushed to
// disk before it returns.
Result<std::filesystem::path> write_export(const std::filesystem::path& spool, const std::string& name,
                                           const std::string& what, const std::string& lines) {
    auto file = spool.parent_path() / name;
    auto text = "# " + what + "; one row per line, tab-separated columns id, from_id, body, created_at, ttl_seconds, "
                              "delivered, deferred; x'..' holds raw bytes in hex\n" + lines;
    if (auto written = platform::write_new_file(file, text); !written) return std::unexpected(written.error());
    return file;
}

// Names of the files the repairs leave in a perch directory for the user.
constexpr std::string_view kUnreadableRows = "unreadable-rows-";
constexpr std::string_view kDamagedRows = "damaged-spool-rows-";
constexpr std::string_view kDamagedSpool = "spool.db.damaged-";

struct RowsLeft {
    std::string lines;
    std::size_t rows = 0;
    std::size_t waiting = 0;
};

// The rows that can still be read from a damaged spool, in id order. A scan stops at the first damaged page, so
// one goes up from the first row and another down from the last, each as far as it gets.
RowsLeft rows_left_in(const std::filesystem::path& path) {
    RowsLeft left;
    (void)sqlite::read_existing(path, [&](sqlite::Db& db) -> Result<void> {
        left = {};
        std::vector<std::string> down;
        std::optional<std::int64_t> last_up;
        auto take = [&](sqlite::Stmt& rows, bool up) {
            while (rows.step().value_or(false)) {
                (up ? left.lines : down.emplace_back()) += export_line(rows);
                if (up) last_up = rows.column_int64(14);
                ++left.rows;
                if (rows.column_int64(15).value_or(0) != 0) ++left.waiting;
            }
        };
        if (auto rows = db.prepare(kRowsRawUp)) take(*rows, true);
        if (auto rows = db.prepare(kRowsRawDown)) {
            rows->bind(1, last_up.value_or(std::numeric_limits<std::int64_t>::min()));
            take(*rows, false);
        }
        for (auto line = down.rbegin(); line != down.rend(); ++line) left.lines += *line;
        return {};
    });
    return left;
}

Result<std::vector<std::int64_t>> scan_unreadable(sqlite::Db& db) {
    auto scan = db.prepare(kScanUndelivered);
    if (!scan) return std::unexpected(scan.error());
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = scan->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto row_id = scan->column_int64(0);
        auto text = [&](int i) { return scan->column_text(i).value_or(""); };
        if (row_id && !(readable_text(text(1), text(2)) && readable_text(text(3), text(4)))) ids.push_back(*row_id);
    }
    return ids;
}

// Opens a spool that must already exist: looking at one never creates it.
Result<sqlite::Db> open_existing(const std::filesystem::path& path) {
    if (!platform::exists(path)) {
        return std::unexpected(platform::Error{path.string() + " does not exist", platform::ErrorKind::NotFound});
    }
    return sqlite::Db::open(path);
}

Result<std::int64_t> count_undelivered(sqlite::Db& db) {
    auto stmt = db.prepare(kCountUndelivered);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(platform::Error{"count returned nothing"});
    return stmt->column_int64(0).value_or(0);
}

}  // namespace

Result<SpoolFindings> check_spool(const std::string& id, const std::filesystem::path& base) {
    auto path = perch_files::PerchDir(base, id).spool();
    SpoolFindings findings;
    auto damaged = [&](const platform::Error& e) {
        if (e.kind != platform::ErrorKind::InvalidData) return false;
        findings.damage = e.message;
        return true;
    };
    auto db = open_existing(path);
    if (!db) return damaged(db.error()) ? Result<SpoolFindings>(findings) : std::unexpected(db.error());
    auto check = sqlite::quick_check(*db);
    if (!check) return damaged(check.error()) ? Result<SpoolFindings>(findings) : std::unexpected(check.error());
    if (*check != "ok") {
        findings.damage = "integrity check: " + *check;
        return findings;
    }
    auto columns = sqlite::table_columns(*db, "messages");
    if (!columns) return std::unexpected(columns.error());
    if (columns->empty()) {
        // An empty database gets its table on the next open; one that holds other tables is not a spool.
        auto tables = db->prepare("SELECT COUNT(*) FROM sqlite_master");
        if (!tables) return std::unexpected(tables.error());
        auto row = tables->step();
        if (!row) return std::unexpected(row.error());
        if (*row && tables->column_int64(0).value_or(0) > 0) findings.wrong_schema = "no messages table";
        return findings;
    }
    if (auto why = sqlite::schema_mismatch(*columns, kColumns)) {
        findings.wrong_schema = *why;
        return findings;
    }
    auto seal = db->prepare(kIsSealed);
    if (!seal) return std::unexpected(seal.error());
    auto sealed = seal->step();
    if (!sealed) return std::unexpected(sealed.error());
    findings.sealed = *sealed && seal->column_int64(0).value_or(0) > 0;
    // Without the delivered column (an older spool, migrated on its next open) no row counts as undelivered yet.
    bool has_delivered = std::any_of(columns->begin(), columns->end(), [](const auto& c) { return c.name == "delivered"; });
    if (has_delivered) {
        auto unreadable = scan_unreadable(*db);
        if (!unreadable) return std::unexpected(unreadable.error());
        findings.unreadable = std::move(*unreadable);
    }
    return findings;
}

Result<ExportedRows> export_unreadable_rows(const std::string& id, const std::filesystem::path& base) {
    auto path = perch_files::PerchDir(base, id).spool();
    auto db = open_existing(path);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    auto ids = scan_unreadable(*db);
    if (!ids) return std::unexpected(ids.error());
    if (ids->empty()) return ExportedRows{};

    auto raw = db->prepare(kRowRaw);
    if (!raw) return std::unexpected(raw.error());
    std::string lines;
    for (auto row_id : *ids) {
        raw->bind(1, row_id);
        auto row = raw->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(platform::Error{"row " + std::to_string(row_id) + " vanished under the lock"});
        lines += export_line(*raw);
        if (auto reset = raw->reset(); !reset) return std::unexpected(reset.error());
    }
    auto file = write_export(path, std::string(kUnreadableRows) + platform::epoch_nanos_decimal().value_or("0") + ".txt",
                             "rows of " + platform::path_text_lossy(path) + " that no drain could read, removed from it",
                             lines);
    if (!file) return std::unexpected(file.error());

    auto remove = db->prepare(kDeleteRow);
    if (!remove) return std::unexpected(remove.error());
    for (auto row_id : *ids) {
        remove->bind(1, row_id);
        if (auto ran = remove->run(); !ran) return std::unexpected(ran.error());
        if (auto reset = remove->reset(); !reset) return std::unexpected(reset.error());
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return ExportedRows{*file, ids->size()};
}

Result<ReplacedSpool> replace_damaged_spool(const std::string& id, const std::filesystem::path& base) {
    const perch_files::PerchDir files(base, id);
    const auto stamp = platform::epoch_nanos_decimal().value_or("0");
    ReplacedSpool replaced;
    replaced.damaged = files.path() / (std::string(kDamagedSpool) + stamp);
    // Held until the fresh spool is in place: no reader is between reading rows from the old file and marking
    // them, which would show as waiting in the copy below rows that it shows.
    auto lock = delivery::acquire_lock_until(id, base, std::chrono::steady_clock::now() + kDeliveryPatience);
    if (!lock) return std::unexpected(lock.error());
    if (auto moved = sqlite::move_database(files.spool(), replaced.damaged); !moved) return std::unexpected(moved.error());
    auto after_move = [&](const platform::Error& e) {
        return std::unexpected(
            platform::Error{"moved to " + platform::path_text_lossy(replaced.damaged) + ", but " + e.message, e.kind});
    };
    // Senders find a sound spool at once; the rows are copied from the damaged one meanwhile.
    if (auto fresh = open_spool(id, base); !fresh) return after_move(fresh.error());
    auto left = rows_left_in(replaced.damaged);
    if (left.rows == 0) return replaced;
    auto file = write_export(files.spool(), std::string(kDamagedRows) + stamp + ".txt",
                             "rows that could still be read from " + platform::path_text_lossy(replaced.damaged) +
                                 ", a damaged spool moved aside",
                             left.lines);
    if (!file) return after_move(file.error());
    replaced.rows_file = *file;
    replaced.rows = left.rows;
    replaced.waiting = left.waiting;
    return replaced;
}

bool is_kept_for_user(std::string_view file_name) {
    return file_name.starts_with(kUnreadableRows) || file_name.starts_with(kDamagedRows) ||
           file_name.starts_with(kDamagedSpool);
}

Result<std::int64_t> undelivered_rows(const std::filesystem::path& spool_path) {
    auto db = open_existing(spool_path);
    if (!db) return std::unexpected(db.error());
    return count_undelivered(*db);
}

Result<bool> seal_if_empty(const std::filesystem::path& spool_path, const std::function<bool()>& act) {
    auto db = open_existing(spool_path);
    if (!db) return std::unexpected(db.error());
    auto tx = sqlite::Transaction::begin_immediate(*db);
    if (!tx) return std::unexpected(tx.error());
    auto waiting = count_undelivered(*db);
    if (!waiting) return std::unexpected(waiting.error());
    if (*waiting > 0 || !act()) return false;
    if (auto sealed = db->exec(kSeal); !sealed) return std::unexpected(sealed.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
    return true;
}

Result<void> unseal(const std::filesystem::path& spool_path) {
    auto db = open_existing(spool_path);
    if (!db) return std::unexpected(db.error());
    return db->exec(kUnseal);
}

}  // namespace common::spool
