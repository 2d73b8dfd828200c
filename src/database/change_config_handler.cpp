/*
 * Inserts one job holding a miner's address and three pool settings into the jobs table, with
 * status 0 and the current timestamp. It reports the outcome on standard output instead of
 * throwing.
 */
#include "database/change_config_handler.hpp"

#include <iostream>

#include "database/connection.hpp"
#include "database/sql.hpp"

namespace kelvan::database {

std::optional<std::int64_t> ChangeConfigHandler::create_change_config_job(const std::string& ip_addr,
                                                                          const nlohmann::json& stratum_0,
                                                                          const nlohmann::json& stratum_1,
                                                                          const nlohmann::json& stratum_2) {
    try {
        // Values are built in the exact order of the column list below: status, address, then each
        // stratum's url, username and password, then the timestamp, twelve in all.
        std::vector<DbValue> values{std::int64_t{0}, ip_addr};
        for (const nlohmann::json* stratum : {&stratum_0, &stratum_1, &stratum_2})
            for (const char* member : {"url", "username", "password"})
                values.emplace_back(stratum->at(member).get<std::string>());
        values.emplace_back(now_timestamp());
        const std::int64_t id = insert(
            connection(),
            "INSERT INTO \"jobs_changeconfig\" (\"status\", \"ip_addr\", "
            "\"config_stratum_0_url\", \"config_stratum_0_username\", \"config_stratum_0_password\", "
            "\"config_stratum_1_url\", \"config_stratum_1_username\", \"config_stratum_1_password\", "
            "\"config_stratum_2_url\", \"config_stratum_2_username\", \"config_stratum_2_password\", \"timestamp\") "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            values);
        std::cout << "[handle_cache]: Задание на изменение конфигурации для " << ip_addr
                  << " успешно создано. Row ID: " << id << std::endl;
        return id;
    } catch (const std::exception& e) {
        std::cout << "[handle_cache]: Ошибка при создании задания на изменение конфигурации: " << e.what()
                  << std::endl;
        return std::nullopt;
    }
}

}  // namespace kelvan::database
