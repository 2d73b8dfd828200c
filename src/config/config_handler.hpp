#pragma once
// The agent's JSON configuration file (utils::config_path(): KELVAN_HOME aware) read into
// typed sections, checked, completed in automatic mode and written back whole.
//
// Every user builds its own handler; a handler never re-reads the file by itself.
// Writers serialise through a file lock beside the configuration file, and every save
// replaces the file atomically, so readers never see a half-written document and two
// overlapping read-modify-write cycles done through ConfigHandler::update never lose
// each other's changes.
#include <filesystem>
#include <functional>
#include <string>

#include "config/config_sections.hpp"
#include "config/system_access.hpp"
#include "logging/logger.hpp"

namespace kelvan::config {

// What the last load_config found at `path`.
enum class LoadStatus {
    MISSING,     // no file: defaults
    LOADED,      // read and parsed
    UNREADABLE,  // exists but cannot be read: defaults
    INVALID,     // not JSON or not a JSON object at the top: defaults
};

class ConfigHandler {
public:
    // Uses utils::config_path() and loads the file.
    ConfigHandler();
    // The same for a configuration file elsewhere.
    explicit ConfigHandler(std::filesystem::path config_path);

    // Reads the file into the sections, starting from the defaults. Never throws: a file
    // that cannot be read or parsed is logged at ERROR and leaves the defaults (see
    // load_status); members of the wrong JSON type count as missing.
    void load_config();
    // Writes the whole document (4-space indent, non-ASCII unescaped) atomically under the
    // file lock, creating the folder (0700) when missing. True on success; failures are
    // logged, never thrown.
    bool save_config();
    // Checks the configuration; in automatic mode completes and saves it. Automatic mode
    // works under the file lock on the file's current content (it re-reads it, dropping
    // unsaved changes of this handler), and a file that cannot be read or parsed is first
    // moved aside to "<path>.broken-YYYYmmdd-HHMMSS" instead of being overwritten.
    // Automatic mode fills an empty sign-in password from the environment variable
    // KELVAN_ADMIN_PASSWORD when set, else from a random password written once to
    // "initial_admin_password" beside the file (mode 0600). True when the configuration is
    // usable. Throws only when that password file cannot be written.
    bool check_config_file(bool auto_mode);

    // See config::get_local_ip.
    static std::string get_local_ip();

    // Stores zone in the main section (the caller saves) and, on Linux with a non-empty
    // zone, runs `sudo timedatectl set-timezone <zone>` (see system_access.hpp for
    // KELVAN_TIMEZONE_COMMAND); a failure is logged at ERROR, the zone stays stored.
    void set_timezone(const std::string& zone);
    // Replaces the program runner used by set_timezone (tests).
    void set_command_runner(CommandRunner runner) { runner_ = std::move(runner); }

    // One serialised read-modify-write cycle: takes the file lock, builds a handler (which
    // reads the current file), calls change and saves. Returns save_config()'s result. When
    // change throws, nothing is saved and the exception travels on. The change may inspect
    // load_status() and throw to refuse working on a broken file. Throws std::system_error
    // when the lock file cannot be created or locked.
    static bool update(const std::function<void(ConfigHandler&)>& change);
    static bool update(const std::filesystem::path& config_path, const std::function<void(ConfigHandler&)>& change);

    LoadStatus load_status() const { return load_status_; }
    // The whole document as save_config writes it.
    Json to_document() const;
    const logging::Logger& logger() const { return logger_; }

    std::filesystem::path path;
    MainConfig main_config;
    SubnetworksConfig subnetworks;
    SchedulerManagementConfig scheduler_management;
    MonitoringMinersConfig monitoring_miners;
    ElmetersConfig elmeters;
    TemperatureSensorsConfig temperature_sensors;
    HumiditySensorsConfig humidity_sensors;

private:
    void reset_sections();
    // Creates the file's folder (0700) when missing, logging the creation or the failure.
    bool ensure_config_dir();
    std::string initial_password_hash();
    // Moves an unreadable or unparsable file aside; false (logged) when that fails.
    bool move_broken_file_aside();

    logging::Logger logger_;
    LoadStatus load_status_ = LoadStatus::MISSING;
    CommandRunner runner_ = run_command;
};

// "--auto" among the program's arguments.
bool has_auto_flag(int argc, char** argv);

}  // namespace kelvan::config
