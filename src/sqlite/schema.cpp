#include "sqlite/schema.hpp"

#include <algorithm>
#include <cctype>

namespace common::sqlite {

Result<std::vector<Column>> table_columns(Db& db, std::string_view table) {
    auto stmt = db.prepare("SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?1)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, table);
    std::vector<Column> columns;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // pk is the column's 1-based place in the primary key, so every column of a composite key
        // counts, not just the first.
        columns.push_back(Column{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""),
                                 stmt->column_int64(2).value_or(0) != 0, stmt->column_int64(3).value_or(0) != 0,
                                 stmt->column_int64(4).value_or(0) != 0});
    }
    return columns;
}

Result<std::vector<std::string>> index_names(Db& db, std::string_view table) {
    // A pragma's argument cannot be bound; the name goes in as a quoted identifier.
    std::string quoted = "\"";
    // An embedded quote is doubled: a"b goes in as "a""b".
    for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += '"';
    auto stmt = db.prepare("PRAGMA index_list(" + quoted + ")");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<std::string> names;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (auto name = stmt->column_text(1)) names.push_back(std::move(*name));
    }
    return names;
}

std::string_view affinity(std::string_view declared_type) {
    std::string upper(declared_type);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
    // The order of SQLite's own rules.
    if (has("INT")) return "INTEGER";
    // Reached only without INT: FLOATING POINT is already INTEGER, through its POINT.
    if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
    if (has("BLOB") || upper.empty()) return "BLOB";
    if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
    return "NUMERIC";
}

std::optional<std::string> schema_mismatch(const std::vector<Column>& actual, std::span<const ExpectedColumn> expected) {
    for (const auto& want : expected) {
        auto it = std::find_if(actual.begin(), actual.end(), [&](const Column& c) { return c.name == want.name; });
        if (it == actual.end()) {
            if (want.required) return "no column " + std::string(want.name);
            continue;
        }
        // Affinities are compared, not spellings, so VARCHAR(20) serves where TEXT is wanted.
        if (affinity(it->type) != want.affinity) {
            return "column " + it->name + " is declared '" + it->type + "', not " + std::string(want.affinity);
        }
        if (want.primary_key && !it->primary_key) return "column " + it->name + " is not the primary key";
    }
    for (const auto& column : actual) {
        bool known = std::any_of(expected.begin(), expected.end(), [&](const auto& e) { return e.name == column.name; });
        // A primary key is let through: SQLite fills in an omitted INTEGER PRIMARY KEY itself.
        if (!known && column.not_null && !column.has_default && !column.primary_key) {
            return "extra column " + column.name + " is NOT NULL without a default, so nothing can be inserted";
        }
    }
    return std::nullopt;
}

Result<std::string> quick_check(Db& db) {
    auto stmt = db.prepare("PRAGMA quick_check");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(platform::Error{"quick_check returned nothing", platform::ErrorKind::InvalidData});
    // Damage found arrives as a successful result too, so callers must compare the text with "ok".
    return stmt->column_text(0).value_or("?");
}

}  // namespace common::sqlite
