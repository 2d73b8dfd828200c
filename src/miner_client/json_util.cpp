/*
 * Parses untidy JSON replies and reads typed values from them leniently. parse_rpc_json requires
 * an object and retries once after two textual mends. parse_body_json also accepts an array. Both
 * trim whitespace and trailing NUL bytes. The get_ readers return nothing for a non-object, a
 * missing key or a value of the wrong kind, and they coerce numeric strings and number-like
 * booleans.
 */
#include "miner_client/json_util.hpp"

#include <cmath>
#include <cstdlib>

namespace kelvan::miner_client {
namespace {

std::optional<json> parse_object(std::string_view text) {
    // Non-throwing parse: a syntax error gives a discarded value instead of an exception.
    json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // Arrays and scalars are refused as well as syntax errors.
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues after the inserted text, so a replacement that contains the pattern is not
        // rescanned: "}{}{" becomes "},{},{".
        pos += to.size();
    }
    return s;
}

}  // namespace

std::optional<json> parse_rpc_json(std::string_view raw) {
    // Trailing NUL bytes are cut as well as whitespace, so a reply ending in a terminator byte
    // still parses.
    while (!raw.empty() && (raw.back() == '\0' || std::isspace(static_cast<unsigned char>(raw.back())))) {
        raw.remove_suffix(1);
    }
    while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
    if (raw.empty()) return std::nullopt;
    if (auto j = parse_object(raw)) return j;
    // Only after a failed parse: the mend could touch string contents, which is
    // acceptable for a reply that was unusable anyway.
    std::string mended = replace_all(std::string(raw), "}{", "},{");
    // The first mend adds the missing comma, so [{"a":1}{"b":2}] becomes [{"a":1},{"b":2}]. The
    // second removes a comma right after an opening bracket, turning [,{ into [{.
    mended = replace_all(std::move(mended), "[,{", "[{");
    return parse_object(mended);
}

std::optional<json> parse_body_json(std::string_view body) {
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
    while (!body.empty() && (body.back() == '\0' || std::isspace(static_cast<unsigned char>(body.back())))) {
        body.remove_suffix(1);
    }
    json j = json::parse(body.begin(), body.end(), nullptr, false);
    // Unlike parse_rpc_json, there is no mending here.
    if (j.is_discarded() || !(j.is_object() || j.is_array())) return std::nullopt;
    return j;
}

std::optional<double> to_number(const json& v) {
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        // strtod skips leading whitespace itself. Trailing spaces are allowed, but any other
        // leftover rejects the string: "12.5 " gives 12.5, while "12abc" gives nothing.
        d = std::strtod(s.c_str(), &end);
        while (end && *end == ' ') ++end;
        if (end == s.c_str() || (end && *end != '\0')) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // strtod accepts "nan" and "inf", and an overflowing string becomes infinite; all of these are
    // rejected here.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<double> get_number(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    return to_number(*it);
}

std::optional<long long> get_integer(const json& obj, std::string_view key) {
    auto d = get_number(obj, key);
    // The ±9.2e18 bounds keep llround inside the long long range of about ±9.22e18. Halves round
    // away from zero: 2.5 gives 3 and "-2.5" gives -3.
    if (!d || *d > 9.2e18 || *d < -9.2e18) return std::nullopt;
    return static_cast<long long>(std::llround(*d));
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // A number comes back as its JSON text: 42 gives "42" and 1.5 gives "1.5".
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

std::optional<bool> get_bool(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    // Only integer kinds map to a bool, with non-zero meaning true. A float such as 1.0 gives
    // nothing.
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>() != 0;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // Spellings are case-sensitive: "TRUE" or "yes" give nothing.
        if (s == "true" || s == "Y" || s == "y" || s == "1") return true;
        if (s == "false" || s == "N" || s == "n" || s == "0") return false;
    }
    return std::nullopt;
}

const json* get_object(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    // The returned pointer points into obj and stays valid only while obj lives unchanged.
    return (it != obj.end() && it->is_object()) ? &*it : nullptr;
}

const json* get_array(const json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return (it != obj.end() && it->is_array()) ? &*it : nullptr;
}

const json* first_object(const json& obj, std::string_view key) {
    const json* a = get_array(obj, key);
    // An empty array, or a first element that is not an object, gives nullptr; later elements are
    // never examined.
    if (!a || a->empty() || !(*a)[0].is_object()) return nullptr;
    return &(*a)[0];
}

}  // namespace kelvan::miner_client
