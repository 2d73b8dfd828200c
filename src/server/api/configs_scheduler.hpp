#pragma once
// Route group "configs_scheduler" (/api/configs/scheduler): the power-schedule enforcement tuning (file section "scheduler_management"), read from and written to the
// configuration file; the worker processes pick a change up at their next start.
#include "server/router.hpp"

namespace kelvan::server::api {

void register_configs_scheduler_routes(Router& router);

}  // namespace kelvan::server::api
