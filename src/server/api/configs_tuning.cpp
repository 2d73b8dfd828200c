/*
 * Implements the GET and PUT handlers shared by the tuning route groups, driven by a TuningRoutes
 * value. Each section has five common members; routes.section picks the section inside a
 * ConfigHandler, and own_value and set_own add one member specific to the section. GET reads
 * through a newly constructed ConfigHandler. PUT checks all six members for presence and type,
 * then applies every setter inside one ConfigHandler::update callback, after
 * require_readable_config. register_tuning_routes copies routes into both lambdas, so the caller's
 * value need not outlive the call.
 */
#include "server/api/configs_tuning.hpp"

#include <array>

#include "config/config_handler.hpp"
#include "server/json_conventions.hpp"

namespace kelvan::server::api {

namespace {

using nlohmann::json;

// The five common members in fixed order, with the section's own member last; messages about
// missing members list names in this order.
std::array<BodyMember, 6> body_members(const TuningRoutes& routes) {
    return {{
        {"enabled", JsonKind::BOOLEAN},
        {"main_loop_interval_seconds", JsonKind::INTEGER},
        {"max_concurrent_tasks", JsonKind::INTEGER},
        {"miner_ping_timeout_seconds", JsonKind::INTEGER},
        {"miner_data_retrieve_timeout_seconds", JsonKind::INTEGER},
        routes.own_setting,
    }};
}

Response get_section(const TuningRoutes& routes) {
    try {
        // GET does not call require_readable_config; it reports whatever the newly constructed
        // handler holds.
        config::ConfigHandler handler;
        const auto& section = routes.section(handler);
        json out = json::object();
        out["enabled"] = section.enabled;
        out["main_loop_interval_seconds"] = section.main_loop_interval_seconds;
        out["max_concurrent_tasks"] = section.max_concurrent_tasks;
        out["miner_ping_timeout_seconds"] = section.miner_ping_timeout_seconds;
        out["miner_data_retrieve_timeout_seconds"] = section.miner_data_retrieve_timeout_seconds;
        // The section's own member is read through its accessor and answered under its own name.
        out[routes.own_setting.name] = routes.own_value(handler);
        return json_response(200, out);
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка получения конфигурации ") + routes.section_name + ": " +
                                       e.what());
    }
}

Response put_section(const TuningRoutes& routes, const Request& request) {
    try {
        const json body = parse_json_body(request);
        if (is_empty_body(body) || !body.is_object()) return error_response(400, "Нет данных в запросе.");
        const auto members = body_members(routes);
        if (auto message = missing_members_message(body, members)) return error_response(400, *message);
        if (auto message = wrong_type_message(body, members)) return error_response(400, *message);
        // All six setters run in one update callback after the readability check; a false return
        // from update gives a 500.
        const bool saved = config::ConfigHandler::update([&](config::ConfigHandler& handler) {
            require_readable_config(handler);
            auto& section = routes.section(handler);
            section.set_enabled(body.at("enabled").get<bool>());
            // The INTEGER check has already run, so get<std::int64_t> receives an integer.
            section.set_main_loop_interval_seconds(body.at("main_loop_interval_seconds").get<std::int64_t>());
            section.set_max_concurrent_tasks(body.at("max_concurrent_tasks").get<std::int64_t>());
            section.set_miner_ping_timeout_seconds(body.at("miner_ping_timeout_seconds").get<std::int64_t>());
            section.set_miner_data_retrieve_timeout_seconds(
                body.at("miner_data_retrieve_timeout_seconds").get<std::int64_t>());
            routes.set_own(handler, body.at(routes.own_setting.name));
        });
        if (!saved) return error_response(500, "Не удалось сохранить конфигурацию.");
        return message_response(200, std::string("Конфигурация ") + routes.section_name + " успешно обновлена.");
    } catch (const std::exception& e) {
        return error_response(500, std::string("Внутренняя ошибка сервера: ") + e.what());
    }
}

}  // namespace

void register_tuning_routes(Router& router, const TuningRoutes& routes) {
    // Each lambda captures its own copy of routes.
    router.add("GET", routes.path, [routes](const Request&) { return get_section(routes); });
    router.add("PUT", routes.path, [routes](const Request& request) { return put_section(routes, request); });
}

}  // namespace kelvan::server::api
