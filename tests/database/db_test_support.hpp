#pragma once
// Helpers shared by the database tests: reading the day's log file of a temporary home and
// running a statement on a private connection.
#include <filesystem>
#include <string>

namespace kelvan::test {

// Everything written to the log files under dir so far.
std::string read_logs(const std::filesystem::path& dir);
// Number of rows of table in the database under the current KELVAN_HOME.
long long count_rows(const std::string& table);

}  // namespace kelvan::test
