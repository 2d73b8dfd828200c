#pragma once
// A thin typed layer over SQLiteCpp used by every repository. Statements are fixed texts
// with `?` placeholders; every value travels as a bound parameter, never as SQL text.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvan::database {

// One SQLite value: NULL, INTEGER, REAL or TEXT.
using DbValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

DbValue db_null();
DbValue db_bool(bool value);
DbValue db_text(std::optional<std::string> value);

// One result row: the columns in statement order, each with its name.
class Row {
public:
    void add(std::string name, DbValue value) { columns_.emplace_back(std::move(name), std::move(value)); }
    const std::vector<std::pair<std::string, DbValue>>& columns() const { return columns_; }
    // Throws std::out_of_range for a column the statement did not select.
    const DbValue& at(std::string_view name) const;
    bool is_null(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;  // throws std::bad_variant_access unless INTEGER
    std::optional<std::int64_t> optional_integer(std::string_view name) const;
    std::optional<double> optional_real(std::string_view name) const;  // INTEGER is widened
    std::string text(std::string_view name) const;  // throws std::bad_variant_access unless TEXT
    std::optional<std::string> optional_text(std::string_view name) const;

private:
    std::vector<std::pair<std::string, DbValue>> columns_;
};

// Binds values to the placeholders 1..n of statement.
void bind_values(SQLite::Statement& statement, const std::vector<DbValue>& values);
DbValue column_value(const SQLite::Column& column);

// Runs a statement that returns no rows; returns the number of rows it changed.
int execute(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values = {});
// Runs an INSERT; returns the new row's id.
std::int64_t insert(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values);
std::vector<Row> query(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values = {});
std::optional<Row> query_one(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values = {});

// "BEGIN IMMEDIATE" on construction, rolled back on destruction unless committed. The write
// lock is taken up front so that a transaction which reads before it writes waits for other
// writers under the busy time-out instead of failing on a lock upgrade.
class WriteTransaction {
public:
    explicit WriteTransaction(SQLite::Database& db);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit();

private:
    SQLite::Database& db_;
    bool done_ = false;
};

// Local wall-clock time as stored in every `timestamp` column: "YYYY-MM-DD HH:MM:SS" and,
// unless zero, "." and six digits of microseconds.
std::string format_timestamp(std::chrono::system_clock::time_point when);
std::string now_timestamp();

}  // namespace kelvan::database
