#pragma once
// Route group "configs_main" (/api/configs/main): the main settings kept in the settings
// table, and the clearing of the agent's four Redis databases.
//
// The cloud password (member "agent_api_key") is never shown: GET answers SECRET_MASK when
// one is stored, and a PUT that sends SECRET_MASK back keeps the stored value.
#include <string_view>

#include "server/router.hpp"

namespace kelvan::server::api {

inline constexpr std::string_view SECRET_MASK = "********";

void register_configs_main_routes(Router& router);

}  // namespace kelvan::server::api
