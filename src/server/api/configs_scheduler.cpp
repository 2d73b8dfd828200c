#include "server/api/configs_scheduler.hpp"

#include <array>

#include "config/config_handler.hpp"
#include "server/api/config_body_checks.hpp"
#include "server/json_conventions.hpp"

namespace kelvan::server::api {

namespace {

using nlohmann::json;

constexpr std::array<BodyMember, 6> MEMBERS{{
    {"enabled", JsonKind::BOOLEAN},
    {"main_loop_interval_seconds", JsonKind::INTEGER},
    {"max_concurrent_tasks", JsonKind::INTEGER},
    {"miner_ping_timeout_seconds", JsonKind::INTEGER},
    {"miner_data_retrieve_timeout_seconds", JsonKind::INTEGER},
    {"auto_reboot_miner_on_failure", JsonKind::BOOLEAN},
}};

Response get_section(const Request&) {
    try {
        config::ConfigHandler handler;
        const auto& section = handler.scheduler_management;
        json out = json::object();
        out["enabled"] = section.enabled;
        out["main_loop_interval_seconds"] = section.main_loop_interval_seconds;
        out["max_concurrent_tasks"] = section.max_concurrent_tasks;
        out["miner_ping_timeout_seconds"] = section.miner_ping_timeout_seconds;
        out["miner_data_retrieve_timeout_seconds"] = section.miner_data_retrieve_timeout_seconds;
        out["auto_reboot_miner_on_failure"] = section.auto_reboot_miner_on_failure;
        return json_response(200, out);
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка получения конфигурации scheduler_management: ") + e.what());
    }
}

Response put_section(const Request& request) {
    try {
        const json body = parse_json_body(request);
        if (is_empty_body(body) || !body.is_object()) return error_response(400, "Нет данных в запросе.");
        if (auto message = missing_members_message(body, MEMBERS)) return error_response(400, *message);
        if (auto message = wrong_type_message(body, MEMBERS)) return error_response(400, *message);
        const bool saved = config::ConfigHandler::update([&](config::ConfigHandler& handler) {
            require_readable_config(handler);
            auto& section = handler.scheduler_management;
            section.set_enabled(body.at("enabled").get<bool>());
            section.set_main_loop_interval_seconds(body.at("main_loop_interval_seconds").get<std::int64_t>());
            section.set_max_concurrent_tasks(body.at("max_concurrent_tasks").get<std::int64_t>());
            section.set_miner_ping_timeout_seconds(body.at("miner_ping_timeout_seconds").get<std::int64_t>());
            section.set_miner_data_retrieve_timeout_seconds(
                body.at("miner_data_retrieve_timeout_seconds").get<std::int64_t>());
            section.set_auto_reboot_miner_on_failure(body.at("auto_reboot_miner_on_failure").get<bool>());
        });
        if (!saved) return error_response(500, "Не удалось сохранить конфигурацию.");
        return message_response(200, "Конфигурация scheduler_management успешно обновлена.");
    } catch (const std::exception& e) {
        return error_response(500, std::string("Внутренняя ошибка сервера: ") + e.what());
    }
}

}  // namespace

void register_configs_scheduler_routes(Router& router) {
    router.add("GET", "/api/configs/scheduler", get_section);
    router.add("PUT", "/api/configs/scheduler", put_section);
}

}  // namespace kelvan::server::api
