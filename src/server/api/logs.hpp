#pragma once
// Route group "logs" (/api/logs): the last 1000 lines of one day's log file.
#include <optional>
#include <string>

#include "server/router.hpp"

namespace kelvan::server::api {

void register_logs_routes(Router& router);

// "YYYY-MM-DD" from the three query texts when they form a real calendar date (year
// 1..9999), nullopt otherwise.
std::optional<std::string> log_date_text(const std::string& year, const std::string& month, const std::string& day);

}  // namespace kelvan::server::api
