#include "server/api/routes.hpp"

#include "server/api/agent.hpp"
#include "server/api/configs_main.hpp"
#include "server/api/configs_monitoring.hpp"
#include "server/api/configs_scheduler.hpp"
#include "server/api/configs_security.hpp"
#include "server/api/configs_subnetworks.hpp"
#include "server/api/logs.hpp"

namespace kelvan::server::api {

// The order below is the registration order of the groups; a group not yet present is
// simply absent. Full order: agent, miners, scheduler, logs, configs_main,
// configs_subnetworks, configs_elmeters, configs_security, configs_scheduler,
// configs_monitoring, configs_humidity_sensors, humidity_groups,
// configs_temperature_sensors, temperature_groups, configs_current_sensors,
// configs_power_sensors, configs_voltage_sensors, sensorHumidity, sensorTemperature,
// sensorVoltage, sensorPower, sensorCurrent, elmeters, configs_frequency_changers,
// frequency_changers, configs_pid_controllers, operations.
void register_api_routes(Router& router) {
    register_agent_routes(router);
    register_logs_routes(router);
    register_configs_main_routes(router);
    register_configs_subnetworks_routes(router);
    register_configs_security_routes(router);
    register_configs_scheduler_routes(router);
    register_configs_monitoring_routes(router);
}

}  // namespace kelvan::server::api
