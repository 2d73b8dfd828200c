#pragma once
// Orders to change a miner's pool settings, kept in `jobs_changeconfig`. Nothing in the
// running agent consumes them yet. Reports go to standard output with the "[handle_cache]: "
// prefix, not through a logger.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvan::database {

class ChangeConfigHandler {
public:
    ChangeConfigHandler() = delete;
    // Each stratum is an object with text members "url", "username" and "password". Returns
    // the new row's id, or nullopt (after printing the reason) when a member is missing or the
    // insert fails.
    static std::optional<std::int64_t> create_change_config_job(const std::string& ip_addr,
                                                                const nlohmann::json& stratum_0,
                                                                const nlohmann::json& stratum_1,
                                                                const nlohmann::json& stratum_2);
};

}  // namespace kelvan::database
