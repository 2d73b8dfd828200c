/*
 * Implements the body checks. fits maps each JsonKind to an nlohmann::json type test, and
 * type_word gives the name shown in messages. The two message builders walk the member list in its
 * given order. require_readable_config guards the save paths by refusing when the handler's load
 * status is INVALID or UNREADABLE.
 */
#include "server/api/config_body_checks.hpp"

namespace kelvan::server::api {

namespace {

bool fits(const nlohmann::json& value, JsonKind kind) {
    switch (kind) {
        case JsonKind::TEXT: return value.is_string();
        case JsonKind::TEXT_OR_NULL: return value.is_string() || value.is_null();
        case JsonKind::BOOLEAN: return value.is_boolean();
        case JsonKind::INTEGER: return value.is_number_integer();  // 10.0 and 10.5 parse as floats
    }
    // Reached only for a value outside the enumerators; such a kind fits no value.
    return false;
}

const char* type_word(JsonKind kind) {
    switch (kind) {
        case JsonKind::TEXT:
        case JsonKind::TEXT_OR_NULL: return "str";
        case JsonKind::BOOLEAN: return "bool";
        case JsonKind::INTEGER: return "int";
    }
    return "str";
}

}  // namespace

// Collects every absent name, not only the first; e.g. a body lacking b and c, with members a, b,
// c, gives "Отсутствуют обязательные поля: b, c."
std::optional<std::string> missing_members_message(const nlohmann::json& body, std::span<const BodyMember> members) {
    std::string names;
    for (const BodyMember& m : members)
        if (!body.contains(m.name)) names += (names.empty() ? "" : ", ") + std::string(m.name);
    if (names.empty()) return std::nullopt;
    return "Отсутствуют обязательные поля: " + names + ".";
}

// Members absent from body are skipped here; reporting them is missing_members_message's job.
std::optional<std::string> wrong_type_message(const nlohmann::json& body, std::span<const BodyMember> members) {
    for (const BodyMember& m : members) {
        auto it = body.find(m.name);
        if (it != body.end() && !fits(*it, m.kind))
            return "Некорректный тип для '" + std::string(m.name) + "': ожидался " + type_word(m.kind) + ".";
    }
    return std::nullopt;
}

}  // namespace kelvan::server::api

#include "config/config_handler.hpp"

namespace kelvan::server::api {

void require_readable_config(const config::ConfigHandler& handler) {
    const auto status = handler.load_status();
    // Any other load status passes without a throw.
    if (status == config::LoadStatus::INVALID || status == config::LoadStatus::UNREADABLE)
        throw std::runtime_error("файл конфигурации " + handler.path.string() +
                                 " не удалось прочитать; изменения не сохранены");
}

}  // namespace kelvan::server::api
