#pragma once
// Route group "agent" (/api/agent): reboot of the machine, the agent's version, the latest
// release and the update script. Commands run with fixed argument vectors, never a shell.
// Environment read on every call: KELVAN_REBOOT_COMMAND (program run instead of
// "sudo reboot", without arguments), KELVAN_RELEASE_URL, KELVAN_UPDATE_SCRIPT.
#include "server/router.hpp"

namespace kelvan::server::api {

void register_agent_routes(Router& router);

}  // namespace kelvan::server::api
