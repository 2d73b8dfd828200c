/*
 * Implements the shared database test helpers: read_logs joins the contents of every file in a
 * directory, and count_rows counts a table's rows through the calling thread's connection.
 */
#include "database/db_test_support.hpp"

#include "database/connection.hpp"
#include "database/sql.hpp"
#include "support/services.hpp"

namespace kelvan::test {

std::string read_logs(const std::filesystem::path& dir) {
    std::string all;
    // A missing directory yields an empty string.
    if (!std::filesystem::exists(dir)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) all += read_file(entry.path());
    return all;
}

long long count_rows(const std::string& table) {
    auto row = database::query_one(database::connection(), "SELECT COUNT(*) AS n FROM \"" + table + "\"");
    return row->integer("n");
}

}  // namespace kelvan::test
