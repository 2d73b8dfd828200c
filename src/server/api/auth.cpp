/*
 * Registers the login route. Its handler parses the body and compares login and password against
 * the credentials read from the shared settings on each request. On success it returns a token
 * signed with settings->secret that expires token_lifetime seconds from now. A malformed body,
 * absent credentials or a mismatch all end in the same 401 and a warning line with the sanitised
 * login and the client address.
 */
#include "server/api/auth.hpp"

#include "server/json_conventions.hpp"
#include "utils/password.hpp"

namespace kelvan::server::api {

namespace {

constexpr const char* BAD_CREDENTIALS = "Неверный логин или пароль.";

// A login as it may appear in a log line: control characters would let a caller forge lines.
std::string printable(std::string text) {
    // Logins longer than 64 bytes are cut and get an ellipsis; the count is in bytes, not
    // characters.
    if (text.size() > 64) text = text.substr(0, 64) + "…";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

}  // namespace

void register_auth_routes(Router& router, std::shared_ptr<const AuthSettings> settings) {
    router.add(
        "POST", LOGIN_PATH,
        [settings](const Request& request) -> Response {
            nlohmann::json body;
            try {
                body = parse_json_body(request);
            } catch (const BodyError& e) {
                return error_response(400, std::string("Ошибка входа: ") + e.what());
            }
            // A body that fails these checks still takes the 401 path with an empty login, so the
            // answer does not reveal which part was wrong.
            const bool well_formed = body.is_object() && body.contains("login") && body["login"].is_string() &&
                                     body.contains("password") && body["password"].is_string();
            const std::string login = well_formed ? body["login"].get<std::string>() : std::string();
            auto stored = settings->credentials();
            if (well_formed && stored && login == stored->login &&
                utils::verify_password(body["password"].get<std::string>(), stored->password_hash)) {
                // Expiry in Unix seconds; with the default lifetime of 12 hours this is now plus
                // 43200.
                const long long expiry = unix_now() + settings->token_lifetime.count();
                return json_response(200, {{"token", make_token(settings->secret, *stored, expiry)}});
            }
            settings->logger->warn("Неудачная попытка входа: логин «{}», адрес {}", printable(login),
                                      request.client_address);
            return error_response(401, BAD_CREDENTIALS);
        },
        Router::Options{.requires_auth = false});
}

}  // namespace kelvan::server::api
