#pragma once
// POST /api/auth/login {"login","password"}: 200 {"token"} or 401. The only /api route
// that needs no token. Slowing repeated failures is the server's job (it knows the
// client address and waits without holding a thread); this handler only answers.
#include <chrono>
#include <memory>
#include <string>

#include "logging/logger.hpp"
#include "server/auth.hpp"
#include "server/router.hpp"

namespace kelvan::server::api {

struct AuthSettings {
    CredentialsSource credentials;
    std::string secret;
    std::chrono::seconds token_lifetime{std::chrono::hours(12)};
    logging::Logger logger;
};

inline constexpr const char* LOGIN_PATH = "/api/auth/login";

void register_auth_routes(Router& router, std::shared_ptr<const AuthSettings> settings);

}  // namespace kelvan::server::api
