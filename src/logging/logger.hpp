#pragma once
// The one logger factory of the agent. Every line has the form
//   [YYYY-mm-dd HH:MM:SS] [LEVEL] [process name]: message
// and goes to the day's file (DEBUG+), the console in colour (INFO+, stderr) and the
// agent's own Socket.IO server as event "logs" (DEBUG+). Logging never throws into the
// caller and never blocks on the network.
#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvan::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// The name every line of this process carries; "MainProcess" until set. The supervisor
// sets it in each child right after fork; also sets the OS-visible name (truncated to 15).
void set_process_name(const std::string& name);
const std::string& process_name();

// Returns the logger named module_name with exactly three fresh outputs (replacing any it
// had). socketio_url defaults to http://localhost:$PORT. Throws when the log directory
// cannot be created (after printing the failure to stdout).
Logger setup_logger(const std::string& module_name, std::optional<std::string> socketio_url = std::nullopt);

// Logs message at ERROR, followed by the failure's text on further lines.
void log_exception(const Logger& logger, const std::string& message, const std::exception& e);

// Stops every stream connector of this process (disconnecting) and closes files. Called
// at process exit; safe to call more than once.
void shutdown_logging();

}  // namespace kelvan::logging
