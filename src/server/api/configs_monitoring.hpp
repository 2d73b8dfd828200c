#pragma once
// Route group "configs_monitoring" (/api/configs/monitoring): the miner polling tuning (file section "monitoring_miners"), read from and written to the
// configuration file; the worker processes pick a change up at their next start.
#include "server/router.hpp"

namespace kelvan::server::api {

void register_configs_monitoring_routes(Router& router);

}  // namespace kelvan::server::api
