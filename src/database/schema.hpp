#pragma once
// The 31 tables of the agent's database as data: DDL, the named indexes and the column
// allow-lists of the repositories are all derived from this one description.
#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvan::database {

struct ForeignKey {
    std::string table;      // referenced table; the referenced column is always `id`
    std::string on_delete;  // "CASCADE" or "SET NULL"
};

struct ColumnDef {
    std::string name;
    std::string type;  // declared SQL type: INTEGER, REAL, TEXT, VARCHAR(255), VARCHAR(1), DATETIME
    bool nullable = false;
    bool unique = false;
    std::optional<ForeignKey> foreign_key;
    std::optional<std::string> check;  // CHECK expression over this column
};

struct IndexDef {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct TableDef {
    std::string name;  // the record type's name in lower case
    std::vector<ColumnDef> columns;  // without the implicit `id` primary key
    std::vector<IndexDef> extra_indexes;  // beyond one per foreign-key and unique column

    std::vector<IndexDef> indexes() const;
    std::string create_table_sql() const;
    const ColumnDef* column(std::string_view name) const;
};

// Every table, each referenced table before the tables that reference it.
const std::vector<TableDef>& schema_tables();
const TableDef& table_def(std::string_view name);

// Creates the missing tables and indexes on db (existing ones stay as they are). Runs inside
// whatever transaction the caller holds.
void create_schema(SQLite::Database& db);

}  // namespace kelvan::database
