#pragma once
#include "server/router.hpp"

namespace kelvan::server::api {

// Registers every route group of the REST API, in the fixed order of the groups.
// Each group lives in its own file src/server/api/<group>.cpp with
// `void register_<group>_routes(Router&)` declared in <group>.hpp.
void register_api_routes(Router& router);

}  // namespace kelvan::server::api
