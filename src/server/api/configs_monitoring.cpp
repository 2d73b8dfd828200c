/*
 * Registers the monitoring tuning routes by filling in a TuningRoutes description for the shared
 * GET and PUT handlers. Its lambdas point those handlers at the monitoring_miners section of the
 * ConfigHandler they are given. They also expose count_polling_attempts as the extra integer
 * member, read as a json value and written through its setter.
 */
#include "server/api/configs_monitoring.hpp"

#include "config/config_handler.hpp"
#include "server/api/configs_tuning.hpp"

namespace kelvan::server::api {

void register_configs_monitoring_routes(Router& router) {
    register_tuning_routes(
        router,
        {
            .path = "/api/configs/monitoring",
            .section_name = "monitoring_miners",
            .own_setting = {"count_polling_attempts", JsonKind::INTEGER},
            .section = [](config::ConfigHandler& handler) -> config::LoopTuningConfig& {
                return handler.monitoring_miners;
            },
            .own_value = [](config::ConfigHandler& handler) -> config::Json& {
                return handler.monitoring_miners.count_polling_attempts;
            },
            .set_own = [](config::ConfigHandler& handler, const nlohmann::json& value) {
                // Runs only after the INTEGER type check, so get<std::int64_t> receives an
                // integer.
                handler.monitoring_miners.set_count_polling_attempts(value.get<std::int64_t>());
            },
        });
}

}  // namespace kelvan::server::api
