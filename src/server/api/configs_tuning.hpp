#pragma once
// The worker-loop tuning groups (/api/configs/scheduler, /api/configs/monitoring) answer
// alike: five common settings and one of the loop's own, read from and written to one
// section of the configuration file. A TuningRoutes names what differs between them.
#include "config/config_sections.hpp"
#include "server/api/config_body_checks.hpp"
#include "server/router.hpp"

namespace kelvan::config {
class ConfigHandler;
}

namespace kelvan::server::api {

struct TuningRoutes {
    const char* path;          // of both GET and PUT
    const char* section_name;  // the file section, as the answers name it
    BodyMember own_setting;    // the sixth member of the body and of the answer
    config::LoopTuningConfig& (*section)(config::ConfigHandler& handler);
    config::Json& (*own_value)(config::ConfigHandler& handler);
    // Stores a body value already checked against own_setting's kind.
    void (*set_own)(config::ConfigHandler& handler, const nlohmann::json& value);
};

// GET answers the six settings; PUT requires all six with their types and saves them.
void register_tuning_routes(Router& router, const TuningRoutes& routes);

}  // namespace kelvan::server::api
