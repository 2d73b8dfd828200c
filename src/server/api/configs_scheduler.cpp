/*
 * Registers the scheduler tuning routes by filling in a TuningRoutes description for the shared
 * GET and PUT handlers. Its lambdas point those handlers at the scheduler_management section of
 * the ConfigHandler they are given. They also expose auto_reboot_miner_on_failure as the extra
 * boolean member, read as a json value and written through its setter.
 */
#include "server/api/configs_scheduler.hpp"

#include "config/config_handler.hpp"
#include "server/api/configs_tuning.hpp"

namespace kelvan::server::api {

void register_configs_scheduler_routes(Router& router) {
    register_tuning_routes(
        router,
        {
            .path = "/api/configs/scheduler",
            .section_name = "scheduler_management",
            .own_setting = {"auto_reboot_miner_on_failure", JsonKind::BOOLEAN},
            .section = [](config::ConfigHandler& handler) -> config::LoopTuningConfig& {
                return handler.scheduler_management;
            },
            .own_value = [](config::ConfigHandler& handler) -> config::Json& {
                return handler.scheduler_management.auto_reboot_miner_on_failure;
            },
            .set_own = [](config::ConfigHandler& handler, const nlohmann::json& value) {
                // The BOOLEAN type check has already run, so get<bool> receives a boolean.
                handler.scheduler_management.set_auto_reboot_miner_on_failure(value.get<bool>());
            },
        });
}

}  // namespace kelvan::server::api
