#pragma once
// Lenient, never-throwing access to miner JSON. Miners send numbers as strings, strings
// as numbers, "nan", sections of the wrong type, or nothing at all; every accessor here
// answers "absent" for anything that is not a usable value of the asked type.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvan::miner_client {

using nlohmann::json;

// Parses a CGMiner API reply: trailing NUL bytes and whitespace are dropped, and the
// known bmminer slips ("}{" between objects, "[,{") are mended when the plain parse fails.
// Nothing when the text is not a JSON object even after that.
std::optional<json> parse_rpc_json(std::string_view raw);

// Parses an HTTP JSON body (leading blank lines of CGI scripts are allowed). Nothing when
// the body is not a JSON object or array.
std::optional<json> parse_body_json(std::string_view body);

// Member `key` of `obj` as a finite number (JSON number or numeric string).
std::optional<double> get_number(const json& obj, std::string_view key);
std::optional<long long> get_integer(const json& obj, std::string_view key);
// Member as text; numbers are rendered, booleans and containers are absent.
std::optional<std::string> get_string(const json& obj, std::string_view key);
// Member as bool (JSON bool, "true"/"false", "Y"/"N", 0/1).
std::optional<bool> get_bool(const json& obj, std::string_view key);
// Member if it is an object / array, else nullptr.
const json* get_object(const json& obj, std::string_view key);
const json* get_array(const json& obj, std::string_view key);
// First element of array member `key` when it is an object, else nullptr.
const json* first_object(const json& obj, std::string_view key);

std::optional<double> to_number(const json& value);

}  // namespace kelvan::miner_client
