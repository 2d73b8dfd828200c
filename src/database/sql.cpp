/*
 * Thin layer over SQLiteCpp that passes values as a variant DbValue in both directions.
 * bind_values fills placeholders in order, and column_value turns each result cell back into a
 * DbValue. Row keeps the cells in column order with typed getters. WriteTransaction holds one
 * IMMEDIATE transaction and rolls it back unless commit() succeeded. format_timestamp produces the
 * local-time text stored in the timestamp columns.
 */
#include "database/sql.hpp"

#include <SQLiteCpp/Column.h>
#include <sqlite3.h>

#include <ctime>
#include <stdexcept>

namespace kelvan::database {

DbValue db_null() { return nullptr; }
// Booleans are stored as the integers 1 and 0, matching the INTEGER flag columns.
DbValue db_bool(bool value) { return std::int64_t{value ? 1 : 0}; }
DbValue db_text(std::optional<std::string> value) {
    if (!value) return nullptr;
    return std::move(*value);
}

// Linear search that returns the first column with that name; if none matches it throws
// out_of_range.
const DbValue& Row::at(std::string_view name) const {
    for (const auto& [column, value] : columns_)
        if (column == name) return value;
    throw std::out_of_range("no column " + std::string(name) + " in row");
}

bool Row::is_null(std::string_view name) const { return std::holds_alternative<std::nullptr_t>(at(name)); }

// std::get throws bad_variant_access when the cell is NULL or another type; nullable columns use
// optional_integer.
std::int64_t Row::integer(std::string_view name) const { return std::get<std::int64_t>(at(name)); }

std::optional<std::int64_t> Row::optional_integer(std::string_view name) const {
    if (is_null(name)) return std::nullopt;
    return integer(name);
}

std::optional<double> Row::optional_real(std::string_view name) const {
    const DbValue& value = at(name);
    if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
    // An integer cell is accepted as a real, so a REAL column holding 3 reads as 3.0.
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    return std::get<double>(value);
}

std::string Row::text(std::string_view name) const { return std::get<std::string>(at(name)); }

std::optional<std::string> Row::optional_text(std::string_view name) const {
    if (is_null(name)) return std::nullopt;
    return text(name);
}

// SQLite placeholders are numbered from 1, in the same order as the values. Binding with no value
// sets NULL.
void bind_values(SQLite::Statement& statement, const std::vector<DbValue>& values) {
    int index = 1;
    for (const DbValue& value : values) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    statement.bind(index);
                else
                    statement.bind(index, v);
            },
            value);
        ++index;
    }
}

DbValue column_value(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: return column.getInt64();
        case SQLITE_FLOAT: return column.getDouble();
        case SQLITE_NULL: return nullptr;
        // Any type other than integer, float or NULL is read with getString.
        default: return column.getString();  // TEXT; a BLOB is handed over as its bytes
    }
}

int execute(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values) {
    SQLite::Statement statement(db, sql);
    bind_values(statement, values);
    // The result is the number of rows the statement changed, which is 0 for DDL or an INSERT
    // whose WHERE filtered everything out.
    return statement.exec();
}

std::int64_t insert(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values) {
    execute(db, sql, values);
    // The rowid of the latest successful insert on this connection. A call that inserted nothing
    // leaves it at the earlier value.
    return db.getLastInsertRowid();
}

std::vector<Row> query(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values) {
    SQLite::Statement statement(db, sql);
    bind_values(statement, values);
    std::vector<Row> rows;
    const int count = statement.getColumnCount();
    while (statement.executeStep()) {
        Row row;
        // Columns are stored under the names SQLite reports, so "SELECT *" gives the table's
        // column names in declaration order.
        for (int i = 0; i < count; ++i) row.add(statement.getColumnName(i), column_value(statement.getColumn(i)));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<Row> query_one(SQLite::Database& db, const std::string& sql, const std::vector<DbValue>& values) {
    auto rows = query(db, sql, values);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// IMMEDIATE takes the write lock at once, waiting up to the busy time-out. A conflict therefore
// fails here rather than partway through the writes.
WriteTransaction::WriteTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
    if (done_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // The connection already rolled back (a failed COMMIT or an I/O error); nothing is left open.
    }
}

void WriteTransaction::commit() {
    db_.exec("COMMIT");
    // done_ is set only after COMMIT succeeds. A throwing COMMIT leaves it false, so the
    // destructor then attempts ROLLBACK.
    done_ = true;
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    // Division truncates toward zero, so instants before the epoch are moved down one second. For
    // example, -1,500,000 µs becomes second -2 with fraction 500,000.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::string result(text, n);
    // Whole seconds get no fraction, giving "HH:MM:SS" text; 250 µs gives ".000250". A shorter
    // string compares below the same second with a fraction, so text order still follows time
    // order.
    if (fraction != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%06ld", fraction);
        result += frac;
    }
    return result;
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

}  // namespace kelvan::database
