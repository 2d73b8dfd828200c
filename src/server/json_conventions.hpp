#pragma once
// The JSON conventions every endpoint follows: sorted member names, non-ASCII characters
// as \u escapes, {"message": ...} on success, {"error": ...} on failure, HTTP dates for
// date-times and {"data": [...], "total": n} for paged lists.
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace kelvan::server {

// Compact JSON with sorted members and every non-ASCII character as \uXXXX.
// Invalid UTF-8 inside strings is replaced (U+FFFD) instead of throwing.
std::string dump_json(const nlohmann::json& value);

Response json_response(int status, const nlohmann::json& value);
// {"message": text}
Response message_response(int status, std::string_view text);
// {"error": text}
Response error_response(int status, std::string_view text);

// "YYYY-MM-DD HH:MM:SS[.ffffff]" (a stored local date-time, also with "T" between date and
// time) → "Tue, 10 Dec 2024 10:00:00 GMT", the local time written as is, without conversion.
// nullopt when the text is not such a date-time.
std::optional<std::string> http_date(std::string_view local_date_time);
// An HTTP date, or JSON null when the text is not a date-time (null stays null).
nlohmann::json http_date_or_null(const nlohmann::json& local_date_time);

// Paging by the query parameters `page` (from 1, default 1) and `per_page` (default all).
// A parameter that is not an integer counts as absent. Returns {"data": slice, "total": n}
// where n is the number of items before paging.
nlohmann::json paginate(const nlohmann::json& items, const Request& request);

// The request body as a JSON value. Throws BodyError when the content type is not JSON or
// the body does not parse; its what() is the reason that handlers put after their prefix
// in the 500 answer ("{prefix}: {e.what()}").
class BodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
nlohmann::json parse_json_body(const Request& request);
// True for a body value that the handlers refuse as "no data" (400): null, false, 0, "", {} and [].
bool is_empty_body(const nlohmann::json& value);

}  // namespace kelvan::server
