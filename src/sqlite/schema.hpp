// Checks of an existing database against what vorn's statements need: the columns of a table, whether they can
// serve those statements, and SQLite's own integrity check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/db.hpp"

namespace common::sqlite {

struct Column {
    std::string name;
    std::string type;  // as declared
    bool not_null = false;
    bool has_default = false;
    bool primary_key = false;
};
// The columns of a table in declaration order; empty when there is no such table.
Result<std::vector<Column>> table_columns(Db& db, std::string_view table);
// The names of the indexes on a table (none when there is no such table), from the connection's copy of the schema.
Result<std::vector<std::string>> index_names(Db& db, std::string_view table);
// SQLite's affinity of a declared column type: "INTEGER", "TEXT", "BLOB", "REAL" or "NUMERIC".
std::string_view affinity(std::string_view declared_type);

struct ExpectedColumn {
    std::string_view name;
    std::string_view affinity;
    bool required = true;      // an older table may lack an optional column (it is added on open)
    bool primary_key = false;
};
// Why a table with these columns cannot serve statements written for `expected`: a column missing, of another
// affinity or not the primary key, or an extra column that refuses every insert (NOT NULL without a default).
// Empty when it can.
std::optional<std::string> schema_mismatch(const std::vector<Column>& actual, std::span<const ExpectedColumn> expected);

// The first line of "PRAGMA quick_check": "ok" for a sound database.
Result<std::string> quick_check(Db& db);

}  // namespace common::sqlite
