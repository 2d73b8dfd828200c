/*
 * Serves the main settings routes and the Redis clearing route. MAIN_MEMBERS is the single table
 * that ties each JSON member to its ConfigKey. GET reads every key through SettingsRepository and
 * masks a non-empty cloud password. PUT first checks the presence and type of all seven members,
 * then writes them one by one; the writes are not atomic, so a failing key is recorded while the
 * rest still go ahead, and the answer lists the failed names. The cache route opens its own
 * hiredis connection per request.
 */
#include "server/api/configs_main.hpp"

#include <hiredis/hiredis.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/settings_repository.hpp"
#include "server/api/config_body_checks.hpp"
#include "server/json_conventions.hpp"
#include "utils/paths.hpp"

namespace kelvan::server::api {

namespace {

using models::ConfigKey;
using nlohmann::json;

// Pairs a member's name and expected kind with the settings key it is stored under.
struct MainMember {
    BodyMember body;
    ConfigKey key;
};

// The members of the main settings object, in their fixed order, with the key behind each.
constexpr std::array<MainMember, 7> MAIN_MEMBERS{{
    {{"agent_name", JsonKind::TEXT}, ConfigKey::AGENT_NAME},
    {{"agent_id", JsonKind::TEXT}, ConfigKey::KELVAN_CLOUD_USER},
    {{"agent_api_key", JsonKind::TEXT}, ConfigKey::KELVAN_CLOUD_PASSWORD},
    {{"mqtt_connection", JsonKind::BOOLEAN}, ConfigKey::MQTT_ENABLED},
    {{"mqtt_address", JsonKind::TEXT}, ConfigKey::MQTT_ADDRESS},
    {{"telegram_group_id", JsonKind::TEXT}, ConfigKey::NOTIFICATIONS_TG_ID},
    {{"timezone", JsonKind::TEXT}, ConfigKey::AGENT_TIMEZONE},
}};

// Copies the BodyMember halves into one contiguous array so they can be passed as a span to the
// shared checks.
std::array<BodyMember, 7> body_members() {
    std::array<BodyMember, 7> out{};
    for (std::size_t i = 0; i < MAIN_MEMBERS.size(); ++i) out[i] = MAIN_MEMBERS[i].body;
    return out;
}

// Turns whichever alternative the SettingValue holds into the matching JSON value.
json setting_json(const models::SettingValue& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

Response get_main(const Request&) {
    json out = json::object();
    for (const MainMember& m : MAIN_MEMBERS) {
        json value = setting_json(config::SettingsRepository::get(m.key));
        // An empty stored password stays visible as "", so a client can tell that none is set.
        if (m.key == ConfigKey::KELVAN_CLOUD_PASSWORD && value.is_string() && !value.get<std::string>().empty())
            value = SECRET_MASK;
        out[m.body.name] = value;
    }
    return json_response(200, out);
}

Response put_main(const Request& request) {
    try {
        const json body = parse_json_body(request);
        // An empty body or any non-object, e.g. [1], is refused before the member checks.
        if (is_empty_body(body) || !body.is_object()) return error_response(400, "Нет данных в запросе.");
        const auto members = body_members();
        if (auto message = missing_members_message(body, members)) return error_response(400, *message);
        if (auto message = wrong_type_message(body, members)) return error_response(400, *message);

        std::string failed;
        for (const MainMember& m : MAIN_MEMBERS) {
            const json& value = body.at(m.body.name);
            // The mask sent back by a form that showed it means "unchanged".
            if (m.key == ConfigKey::KELVAN_CLOUD_PASSWORD && value == SECRET_MASK) continue;
            // Every member here is TEXT or BOOLEAN, so after the type checks any non-boolean is a
            // string.
            const models::SettingValue setting = value.is_boolean() ? models::SettingValue(value.get<bool>())
                                                                    : models::SettingValue(value.get<std::string>());
            // A false return does not stop the loop, so the later keys are still written.
            if (!config::SettingsRepository::set(m.key, setting))
                failed += (failed.empty() ? "" : ", ") + std::string(m.body.name);
        }
        if (!failed.empty()) return error_response(500, "Не удалось обновить поля: " + failed + ".");
        return message_response(200, "Конфигурация успешно обновлена.");
    } catch (const std::exception& e) {
        return error_response(500, std::string("Внутренняя ошибка сервера: ") + e.what());
    }
}

struct RedisContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
struct RedisReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Runs one command given as its words; throws std::runtime_error with hiredis's or the
// server's reason.
void redis_command(redisContext* context, const std::vector<std::string>& words) {
    // hiredis takes parallel arrays of pointers and lengths, so each word is sent with its exact
    // length; the pointers stay valid because words outlives the call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& w : words) {
        argv.push_back(w.data());
        lengths.push_back(w.size());
    }
    std::unique_ptr<redisReply, RedisReplyFree> reply(static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    // A null reply means a failure at the connection level, which the context's errstr describes.
    if (!reply) throw std::runtime_error(context->errstr[0] ? context->errstr : "нет ответа от Redis");
    // An error reply from the server, e.g. for a SELECT of a database that does not exist, becomes
    // an exception carrying the server's text.
    if (reply->type == REDIS_REPLY_ERROR) throw std::runtime_error(std::string(reply->str, reply->len));
}

// Empties the databases 0 to 3 one after the other; a failure stops at that database.
void clear_redis() {
    // Five seconds, used both for connecting and for every later command.
    const timeval timeout{5, 0};
    std::unique_ptr<redisContext, RedisContextFree> context(
        redisConnectWithTimeout(utils::redis_host().c_str(), utils::redis_port(), timeout));
    if (!context) throw std::runtime_error("не удалось выделить соединение Redis");
    // redisConnectWithTimeout can return a context even when connecting fails; err tells which
    // case this is.
    if (context->err) throw std::runtime_error(context->errstr);
    redisSetTimeout(context.get(), timeout);
    // Runs SELECT and then FLUSHDB for each database on one connection; a failure at database 2
    // leaves databases 0 and 1 already emptied.
    for (int db = 0; db <= 3; ++db) {
        redis_command(context.get(), {"SELECT", std::to_string(db)});
        redis_command(context.get(), {"FLUSHDB"});
    }
}

Response clear_cache(const Request&) {
    try {
        clear_redis();
        return message_response(200, "Все данные в Redis успешно очищены во всех базах (0–3).");
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка при очистке данных Redis: ") + e.what());
    }
}

}  // namespace

void register_configs_main_routes(Router& router) {
    router.add("GET", "/api/configs/main", get_main);
    router.add("PUT", "/api/configs/main", put_main);
    router.add("GET", "/api/configs/main/clear/cache", clear_cache);
}

}  // namespace kelvan::server::api
