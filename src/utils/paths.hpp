#pragma once
// Where the agent keeps its files and which ports it uses. Every location keeps its
// production default and can be moved by the environment, so tests and benchmarks run a
// whole agent in a temporary folder on free ports.
#include <filesystem>
#include <optional>
#include <string>

namespace kelvan::utils {

// The value of an environment variable, or nullopt when unset or empty.
std::optional<std::string> env(const char* name);
std::string env_or(const char* name, const std::string& fallback);
// A port from the environment; fallback when unset; throws std::invalid_argument when not 1..65535.
unsigned short env_port(const char* name, unsigned short fallback);

// KELVAN_HOME unset: /var/lib/kelvan/config/config.json; set: $KELVAN_HOME/config/config.json
std::filesystem::path config_path();
// KELVAN_HOME unset: /var/lib/kelvan/database/kelvan_data.db; set: $KELVAN_HOME/database/kelvan_data.db
std::filesystem::path database_path();
// KELVAN_HOME unset: /var/log/kelvan; set: $KELVAN_HOME/log
std::filesystem::path log_dir();
// KELVAN_STATIC_DIR, else the "build" folder beside the running program.
std::filesystem::path static_dir();
// PORT, default 80: the web server listens on it, the supervisor waits on it, loggers stream to it.
unsigned short http_port();
std::string redis_host();
unsigned short redis_port();
unsigned short mqtt_port();

// Creates dir and its missing parents with mode 0700 (existing folders keep their mode).
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace kelvan::utils
