/*
 * Serves list, create, update and delete of subnets through SubnetworksRepository, with
 * subnet_json as the one public form used in answers. Create and update check member types against
 * their own tables before touching the database. Create refuses a duplicate ip, while update
 * builds a map holding only the members present. Update and delete take the numeric id from the
 * path through subnet_id. Any exception, from parsing or from the repository, becomes a 500 with
 * the reason.
 */
#include "server/api/configs_subnetworks.hpp"

#include <array>
#include <stdexcept>

#include "server/api/config_body_checks.hpp"
#include "server/json_conventions.hpp"

namespace kelvan::server::api {

namespace {

using database::DbValue;
using database::SubnetworksRepository;
using nlohmann::json;

// The members a create may carry. Only ip is required, and it is checked separately; password is
// accepted here but is absent from the update table.
constexpr std::array<BodyMember, 4> CREATE_MEMBERS{{
    {"ip", JsonKind::TEXT},
    {"name", JsonKind::TEXT_OR_NULL},
    {"password", JsonKind::TEXT_OR_NULL},
    {"enable", JsonKind::BOOLEAN},
}};

// Only these members are written by an update; `ip` and `enable` cannot be null.
constexpr std::array<BodyMember, 3> UPDATE_MEMBERS{{
    {"ip", JsonKind::TEXT},
    {"name", JsonKind::TEXT_OR_NULL},
    {"enable", JsonKind::BOOLEAN},
}};

// Absent and null both give nullopt; it relies on the type check having run, which guarantees a
// string in every other case.
std::optional<std::string> optional_text(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

// A path id too large for an integer names no subnet.
std::optional<std::int64_t> subnet_id(const Request& request) {
    // An id that int_param cannot fit, signalled by std::out_of_range, counts as no subnet; other
    // exceptions reach the handler's catch.
    try {
        return request.int_param("id");
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

Response list_subnets(const Request&) {
    try {
        json out = json::array();
        for (const database::Subnet& s : SubnetworksRepository::list_all()) out.push_back(subnet_json(s));
        return json_response(200, out);
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка получения списка подсетей: ") + e.what());
    }
}

Response create_subnet(const Request& request) {
    try {
        const json body = parse_json_body(request);
        // A non-object body and one without ip both get the same missing-ip message.
        if (is_empty_body(body) || !body.is_object() || !body.contains("ip"))
            return error_response(400, "Отсутствует обязательное поле 'ip'.");
        if (auto message = wrong_type_message(body, CREATE_MEMBERS)) return error_response(400, *message);
        const std::string ip = body.at("ip").get<std::string>();
        // An existing subnet with this ip is refused with 400 before anything is written.
        if (SubnetworksRepository::get_by_ip(ip)) return error_response(400, "Подсеть " + ip + " уже существует.");
        // enable defaults to true when omitted, so a body with only ip creates an enabled subnet
        // with no name and no password.
        const bool enable = body.contains("enable") ? body.at("enable").get<bool>() : true;
        const auto id = SubnetworksRepository::create(enable, optional_text(body, "name"), ip,
                                                      optional_text(body, "password"));
        return json_response(201, json{{"message", "Подсеть " + ip + " успешно создана"}, {"id", id}});
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка создания подсети: ") + e.what());
    }
}

Response update_subnet(const Request& request) {
    try {
        const json body = parse_json_body(request);
        if (is_empty_body(body) || !body.is_object()) return error_response(400, "Нет данных для обновления.");
        if (auto message = wrong_type_message(body, UPDATE_MEMBERS)) return error_response(400, *message);
        // Only the members present enter the map; e.g. {"name":null} clears the name and leaves ip
        // and enable as they are.
        std::map<std::string, DbValue> fields;
        if (body.contains("ip")) fields["ip"] = body.at("ip").get<std::string>();
        // A null name becomes a database null through db_text(nullopt).
        if (body.contains("name")) fields["name"] = database::db_text(optional_text(body, "name"));
        if (body.contains("enable")) fields["enable"] = database::db_bool(body.at("enable").get<bool>());
        // The id is read after the body checks, so a malformed body with a bad id still answers
        // 400.
        const auto id = subnet_id(request);
        // A false return from update, or an id that does not fit, yields 404 with the combined
        // message.
        if (!id || !SubnetworksRepository::update(*id, fields))
            return error_response(404, "Подсеть с данным ID не найдена или нет изменений.");
        // Read again so that the answer shows the stored row rather than the request.
        const auto subnet = SubnetworksRepository::get_by_id(*id);
        if (!subnet) return error_response(404, "Подсеть с данным ID не найдена или нет изменений.");
        json out = subnet_json(*subnet);
        out["message"] = "Подсеть " + subnet->ip + " успешно обновлена";
        return json_response(200, out);
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка обновления подсети: ") + e.what());
    }
}

Response delete_subnet(const Request& request) {
    try {
        const auto id = subnet_id(request);
        // Fetched first so that an unknown id gives 404 rather than a failed delete, and so that
        // the ip can be named in the answer.
        const auto subnet = id ? SubnetworksRepository::get_by_id(*id) : std::nullopt;
        if (!subnet) return error_response(404, "Подсеть с данным ID не найдена.");
        if (!SubnetworksRepository::remove(*id)) return error_response(500, "Не удалось удалить подсеть.");
        return message_response(200, "Подсеть " + subnet->ip + " успешно удалена");
    } catch (const std::exception& e) {
        return error_response(500, std::string("Ошибка удаления подсети: ") + e.what());
    }
}

}  // namespace

// A missing name becomes JSON null, the password is never included, and timestamp goes through
// http_date_or_null.
json subnet_json(const database::Subnet& subnet) {
    return json{{"id", subnet.id},
                {"enable", subnet.enable},
                {"name", subnet.name ? json(*subnet.name) : json(nullptr)},
                {"ip", subnet.ip},
                {"timestamp", http_date_or_null(subnet.timestamp)}};
}

void register_configs_subnetworks_routes(Router& router) {
    router.add("GET", "/api/configs/subnetworks", list_subnets);
    router.add("POST", "/api/configs/subnetworks", create_subnet);
    // The <int:id> segment is what subnet_id reads through int_param("id").
    router.add("PUT", "/api/configs/subnetworks/<int:id>", update_subnet);
    router.add("DELETE", "/api/configs/subnetworks/<int:id>", delete_subnet);
}

}  // namespace kelvan::server::api
