/*
 * Implements the subnetworks repository as static functions, each running one fixed SQL text on
 * the connection returned by connection(), with every value bound as a parameter. Reads append a
 * WHERE or ORDER BY clause to SELECT_COLUMNS and turn each Row into a Subnet through to_subnet;
 * writes go through insert or execute. Every database call runs inside wrapped, which turns any
 * std::exception into a RepositoryError whose text starts with the operation's prefix. This
 * includes a column type mismatch while reading. update builds its SET list only from a fixed
 * whitelist, so caller keys never reach the SQL text.
 */
#include "database/subnetworks_repository.hpp"

#include <SQLiteCpp/Exception.h>

#include <array>
#include <string_view>

#include "database/connection.hpp"

namespace kelvan::database {

namespace {

constexpr const char* SELECT_COLUMNS =
    "SELECT \"id\", \"enable\", \"name\", \"password\", \"ip\", \"timestamp\" FROM \"subnetworks\" ";

// The columns a caller may change; column names in the UPDATE text come only from here.
constexpr std::array<std::string_view, 3> UPDATABLE_COLUMNS{"ip", "name", "enable"};

// Columns are read by name. A non-INTEGER id or enable, or a NULL ip or timestamp, throws
// std::bad_variant_access, which the surrounding wrapped call reports as RepositoryError. enable
// is true for any nonzero integer.
Subnet to_subnet(const Row& row) {
    Subnet s;
    s.id = row.integer("id");
    s.enable = row.integer("enable") != 0;
    s.name = row.optional_text("name");
    s.password = row.optional_text("password");
    s.ip = row.text("ip");
    s.timestamp = row.text("timestamp");
    return s;
}

template <typename F>
auto wrapped(const char* prefix, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        throw RepositoryError(std::string(prefix) + e.what());
    }
}

// where is one of the fixed clauses of this file with a single placeholder, and value is bound to
// it; when no row matches, the result is nullopt rather than an error.
std::optional<Subnet> first(const std::string& where, const DbValue& value) {
    return wrapped("Ошибка при получении Subnetworks: ", [&]() -> std::optional<Subnet> {
        auto row = query_one(connection(), SELECT_COLUMNS + where, {value});
        if (!row) return std::nullopt;
        return to_subnet(*row);
    });
}

}  // namespace

std::int64_t SubnetworksRepository::create(bool enable, const std::optional<std::string>& name,
                                           const std::string& ip, const std::optional<std::string>& password) {
    return wrapped("Ошибка при создании Subnetworks: ", [&] {
        return insert(connection(),
                      "INSERT INTO \"subnetworks\" (\"enable\", \"name\", \"ip\", \"password\", \"timestamp\") "
                      "VALUES (?, ?, ?, ?, ?)",
                      {db_bool(enable), db_text(name), ip, db_text(password), now_timestamp()});
    });
}

std::optional<Subnet> SubnetworksRepository::get_by_id(std::int64_t id) {
    return first("WHERE \"id\" = ?", id);
}

std::optional<Subnet> SubnetworksRepository::get_by_name(const std::string& name) {
    return first("WHERE \"name\" = ? ORDER BY \"id\" LIMIT 1", name);
}

std::optional<Subnet> SubnetworksRepository::get_by_ip(const std::string& ip) {
    return first("WHERE \"ip\" = ? ORDER BY \"id\" LIMIT 1", ip);
}

std::vector<Subnet> SubnetworksRepository::list_all() {
    return wrapped("Ошибка при получении списка Subnetworks: ", [] {
        std::vector<Subnet> out;
        for (const Row& row : query(connection(), std::string(SELECT_COLUMNS) + "ORDER BY \"id\""))
            out.push_back(to_subnet(row));
        return out;
    });
}

bool SubnetworksRepository::update(std::int64_t id, const std::map<std::string, DbValue>& fields) {
    std::string assignments;
    std::vector<DbValue> values;
    for (std::string_view column : UPDATABLE_COLUMNS) {
        auto it = fields.find(std::string(column));
        if (it == fields.end()) continue;
        if (!assignments.empty()) assignments += ", ";
        assignments += "\"" + std::string(column) + "\" = ?";
        values.push_back(it->second);
    }
    if (values.empty()) return false;
    // The id goes last to match the WHERE placeholder that follows the SET list.
    values.push_back(id);
    return wrapped("Ошибка при обновлении Subnetworks: ", [&] {
        return execute(connection(), "UPDATE \"subnetworks\" SET " + assignments + " WHERE \"id\" = ?", values) > 0;
    });
}

bool SubnetworksRepository::remove(std::int64_t id) {
    return wrapped("Ошибка при удалении Subnetworks: ", [&] {
        return execute(connection(), "DELETE FROM \"subnetworks\" WHERE \"id\" = ?", {id}) > 0;
    });
}

}  // namespace kelvan::database
