/*
 * env() treats a variable that is set but empty as unset. env_or, env_port and the path and port
 * helpers build on it. Each path helper checks KELVAN_HOME on every call and falls back to a fixed
 * production location.
 */
#include "utils/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kelvan::utils {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // With this, PORT="" behaves like an unset PORT and gives the default.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string env_or(const char* name, const std::string& fallback) { return env(name).value_or(fallback); }

unsigned short env_port(const char* name, unsigned short fallback) {
    auto text = env(name);
    if (!text) return fallback;
    std::size_t used = 0;
    long value = 0;
    try {
        // The string is accepted only when stol consumes all of it: "80x" stops at used 2 of 3 and
        // throws; "abc" makes stol throw, which leaves used at 0; "0" and "70000" fail the range
        // check.
        value = std::stol(*text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text->size() || value < 1 || value > 65535)
        throw std::invalid_argument(std::string("invalid port in ") + name + ": " + *text);
    return static_cast<unsigned short>(value);
}

static std::optional<fs::path> home() {
    auto h = env("KELVAN_HOME");
    if (!h) return std::nullopt;
    return fs::path(*h);
}

fs::path config_path() {
    // Each call reads KELVAN_HOME afresh, so a test that changes the variable moves every later
    // path.
    if (auto h = home()) return *h / "config" / "config.json";
    return "/var/lib/kelvan/config/config.json";
}

fs::path database_path() {
    if (auto h = home()) return *h / "database" / "kelvan_data.db";
    return "/var/lib/kelvan/database/kelvan_data.db";
}

fs::path log_dir() {
    if (auto h = home()) return *h / "log";
    return "/var/log/kelvan";
}

fs::path static_dir() {
    if (auto d = env("KELVAN_STATIC_DIR")) return *d;
    std::error_code ec;
    // This resolves the running binary through /proc; when that fails, the relative "build" is
    // resolved against the current working directory.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "build";
    return exe.parent_path() / "build";
}

unsigned short http_port() { return env_port("PORT", 80); }
std::string redis_host() { return env_or("KELVAN_REDIS_HOST", "localhost"); }
unsigned short redis_port() { return env_port("KELVAN_REDIS_PORT", 6379); }
unsigned short mqtt_port() { return env_port("KELVAN_MQTT_PORT", 1883); }

void create_private_dirs(const fs::path& dir) {
    // The recursion creates parents first and stops at an existing ancestor or at the empty parent
    // of a relative path.
    if (dir.empty() || fs::exists(dir)) return;
    create_private_dirs(dir.parent_path());
    // EEXIST is accepted because another process may create the folder between the exists() check
    // and mkdir; mkdir applies the process umask to 0700.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create directory", dir, std::error_code(errno, std::generic_category()));
}

}  // namespace kelvan::utils
