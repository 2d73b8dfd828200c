/*
 * Builds JSON responses, turns "YYYY-MM-DD HH:MM:SS" timestamps into HTTP date text, slices lists
 * into pages from query parameters and validates JSON request bodies. message_response and
 * error_response wrap a text in a one-key object and hand it to json_response, which serialises it
 * through dump_json. paginate reads page and per_page through int_query, and http_date_or_null
 * applies http_date to a JSON value, giving null when that fails. parse_json_body reports problems
 * by throwing BodyError.
 */
#include "server/json_conventions.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace kelvan::server {

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Response json_response(int status, const nlohmann::json& value) {
    Response r;
    r.status = status;
    // content_type keeps Response's default, application/json.
    r.body = dump_json(value);
    return r;
}

Response message_response(int status, std::string_view text) {
    return json_response(status, nlohmann::json{{"message", std::string(text)}});
}

Response error_response(int status, std::string_view text) {
    return json_response(status, nlohmann::json{{"error", std::string(text)}});
}

namespace {

// Reads count fixed-width decimal digits at pos, so "0042" with pos 0 and count 4 gives 42;
// running past the end or any non-digit gives nullopt.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// An integer query parameter; absent, empty or not an integer all count as absent.
std::optional<long long> int_query(const Request& request, const char* name) {
    auto it = request.query.find(name);
    if (it == request.query.end()) return std::nullopt;
    std::string_view text = it->second;
    // One leading "+" is allowed and from_chars accepts "-"; "12x", a lone "+" and values beyond
    // long long all count as absent.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> http_date(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS with an optional fraction of seconds that is dropped.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    if (text.size() > 19) {
        // A fraction needs at least one digit after the dot; any other trailing text is refused.
        if (text[19] != '.' || text.size() == 20) return std::nullopt;
        for (std::size_t i = 20; i < text.size(); ++i)
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // Time fields are range-checked here; impossible dates such as month 13 or day 31 in a 30-day
    // month are caught by ymd.ok().
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                    std::chrono::day(static_cast<unsigned>(*d))};
    if (!ymd.ok()) return std::nullopt;
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // c_encoding numbers Sunday 0, matching DAYS. Fields are printed as given with a GMT suffix
    // and no time-zone conversion; a 4-digit year makes the text 29 characters, within out.
    std::chrono::weekday wd{std::chrono::sys_days(ymd)};
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[wd.c_encoding()], *d, MONTHS[*mo - 1], *y,
                  *h, *mi, *s);
    return std::string(out);
}

nlohmann::json http_date_or_null(const nlohmann::json& value) {
    if (!value.is_string()) return nullptr;
    auto text = http_date(value.get_ref<const std::string&>());
    // Non-strings and unparsable text both become JSON null.
    if (!text) return nullptr;
    return *text;
}

nlohmann::json paginate(const nlohmann::json& items, const Request& request) {
    // Anything other than an array counts as zero items, so data is empty.
    const long long total = items.is_array() ? static_cast<long long>(items.size()) : 0;
    const long long page = int_query(request, "page").value_or(1);
    // The defaults give page 1 holding every item. With 25 items, page 3 and per_page 10, begin is
    // 20 and end 30 clamps to 25, so 5 items; page 0 gives begin 0 and end 0, an empty page.
    const long long per_page = int_query(request, "per_page").value_or(total);
    // Positions outside 0..total are clamped, so a page before the first or past the last
    // is empty rather than wrapping around.
    auto clamp = [total](long double v) { return static_cast<long long>(std::clamp<long double>(v, 0, total)); };
    const long long begin = clamp(static_cast<long double>(page - 1) * per_page);
    const long long end = clamp(static_cast<long double>(page) * per_page);
    nlohmann::json data = nlohmann::json::array();
    for (long long i = begin; i < end; ++i) data.push_back(items[static_cast<std::size_t>(i)]);
    return nlohmann::json{{"data", std::move(data)}, {"total", total}};
}

nlohmann::json parse_json_body(const Request& request) {
    std::string type = request.header("content-type");
    // Parameters after ";" are cut and trailing spaces trimmed, so "Application/JSON;
    // charset=utf-8" passes, as do types such as application/problem+json.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool is_json = type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
    if (!is_json) throw BodyError("тип содержимого запроса не application/json");
    try {
        // An empty body is not valid JSON, so it too becomes BodyError.
        return nlohmann::json::parse(request.body);
    } catch (const nlohmann::json::parse_error& e) {
        throw BodyError(std::string("тело запроса не является корректным JSON: ") + e.what());
    }
}

bool is_empty_body(const nlohmann::json& value) {
    // Empty means null, false, {}, [], any zero number or "".
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_object() && value.empty()) ||
           (value.is_array() && value.empty()) ||
           (value.is_number() && value == 0) || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace kelvan::server
