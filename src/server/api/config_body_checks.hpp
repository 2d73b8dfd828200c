#pragma once
// Presence and type checks of the configuration endpoints' JSON bodies, done before
// anything is changed so that a refused request writes nothing.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>

namespace kelvan::server::api {

enum class JsonKind {
    TEXT,           // "str": a JSON string
    TEXT_OR_NULL,   // "str": a JSON string or null
    BOOLEAN,        // "bool": true or false only
    INTEGER,        // "int": a number without fraction part; true/false are not integers
};

struct BodyMember {
    const char* name;
    JsonKind kind;
};

// "Отсутствуют обязательные поля: a, b." naming the members of body missing among members,
// in their order; nullopt when none is missing.
std::optional<std::string> missing_members_message(const nlohmann::json& body, std::span<const BodyMember> members);

// "Некорректный тип для 'x': ожидался str." for the first present member of the wrong
// type, in the order of members; nullopt when all present ones fit.
std::optional<std::string> wrong_type_message(const nlohmann::json& body, std::span<const BodyMember> members);

}  // namespace kelvan::server::api

namespace kelvan::config {
class ConfigHandler;
}

namespace kelvan::server::api {

// Throws std::runtime_error when handler found a configuration file that it could not read
// or parse: saving its defaults would silently replace the operator's whole file.
void require_readable_config(const config::ConfigHandler& handler);

}  // namespace kelvan::server::api
