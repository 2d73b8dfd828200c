/*
 * Serves the route that replaces the sign-in login and password. The handler validates the body,
 * then sets both values inside one ConfigHandler::update call, whose callback first refuses to go
 * on if the configuration file was unreadable. A false return from update becomes a 500, and any
 * exception becomes a 500 carrying its text.
 */
#include "server/api/configs_security.hpp"

#include <array>

#include "config/config_handler.hpp"
#include "server/api/config_body_checks.hpp"
#include "server/json_conventions.hpp"

namespace kelvan::server::api {

namespace {

using nlohmann::json;

// Type rules for the two members; presence is checked separately so that it gets its own message.
constexpr std::array<BodyMember, 2> MEMBERS{{{"login", JsonKind::TEXT}, {"password", JsonKind::TEXT}}};

Response put_security(const Request& request) {
    try {
        const json body = parse_json_body(request);
        if (is_empty_body(body) || !body.is_object()) return error_response(400, "Нет данных для обновления.");
        // Both members are required, and one message covers either of them missing.
        if (!body.contains("login") || !body.contains("password"))
            return error_response(400, "Поля 'login' и 'password' обязательны.");
        if (auto message = wrong_type_message(body, MEMBERS)) return error_response(400, *message);
        const bool saved = config::ConfigHandler::update([&](config::ConfigHandler& handler) {
            // Checked before either setter runs, so an unreadable file receives neither the login
            // nor the password.
            require_readable_config(handler);
            handler.main_config.auth.set_login(body.at("login").get<std::string>());
            handler.main_config.auth.set_password(body.at("password").get<std::string>());
        });
        if (!saved) return error_response(500, "Не удалось сохранить конфигурацию.");
        return message_response(200, "Настройки безопасности успешно обновлены.");
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка обновления настроек безопасности: ") + e.what());
    }
}

}  // namespace

void register_configs_security_routes(Router& router) { router.add("PUT", "/api/configs/security", put_security); }

}  // namespace kelvan::server::api
