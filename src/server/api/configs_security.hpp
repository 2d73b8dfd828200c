#pragma once
// Route group "configs_security" (/api/configs/security): the sign-in login and password in
// the configuration file. Only the password's salted hash is stored; as sign-in tokens are
// bound to the stored hash, a new password ends every token issued before it.
#include "server/router.hpp"

namespace kelvan::server::api {

void register_configs_security_routes(Router& router);

}  // namespace kelvan::server::api
