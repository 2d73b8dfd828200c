#pragma once
// Route group "configs_subnetworks" (/api/configs/subnetworks): list, create, change and
// delete the subnets in which miners are polled. A subnet's password is written at
// creation only and never appears in an answer.
#include <nlohmann/json.hpp>

#include "database/subnetworks_repository.hpp"
#include "server/router.hpp"

namespace kelvan::server::api {

void register_configs_subnetworks_routes(Router& router);

// The public form of a subnet: id, enable, name, ip and timestamp (as an HTTP date).
nlohmann::json subnet_json(const database::Subnet& subnet);

}  // namespace kelvan::server::api
