#pragma once
// The sections of the configuration file, as plain records with their own reading,
// writing and checking rules.
//
// Values are kept as they were found in the file (a raw JSON value per setting), because
// the file is edited by hand and by several processes: loading never refuses a value,
// `validate` reports what is missing or of the wrong type, and automatic mode replaces
// exactly those values. Readers that need a typed value use the *_value_or helpers below,
// which fall back to a default for a value of the wrong type.
//
// Nothing in this file performs I/O except the two fill-ins of automatic mode whose
// sources can be passed in (local address, initial password hash).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvan::config {

// Member order matters in the file, so the whole configuration uses the ordered form.
using Json = nlohmann::ordered_json;

// The checking rules of the file's values.
// Integer: a JSON integer, or true/false; a number with a fraction part (also 15.0), text,
// null, arrays and objects are not.
bool is_config_integer(const Json& value);
// Boolean: only true and false.
bool is_config_boolean(const Json& value);
// Empty text: the empty text or null.
bool is_empty_text(const Json& value);

// Typed reads for consumers: the value when it has the right type, otherwise fallback.
// Integers follow is_config_integer (true reads as 1); integers beyond int64 read as fallback.
std::int64_t int_value_or(const Json& value, std::int64_t fallback);
bool bool_value_or(const Json& value, bool fallback);
std::string text_value_or(const Json& value, const std::string& fallback = "");

// The sign-in credentials. `password` holds an argon2id hash (utils::hash_password),
// never a password; the empty text means "no password yet".
struct AuthConfig {
    Json login = "";
    Json password = "";

    // section: the "auth" object; anything that is not an object counts as an empty one.
    void load(const Json& section);
    Json to_dict() const;
    // Reports "login" and "password" when empty, outside automatic mode only. In automatic
    // mode fills login "admin" and password with new_password_hash() (default: the hash of
    // a random password that is shown nowhere). new_password_hash may throw; the failure
    // travels to the caller.
    std::vector<std::string> validate(bool auto_mode,
                                      const std::function<std::string()>& new_password_hash = {});

    void set_login(const std::string& value);
    // Stores the hash of password; an empty password is stored as the empty text so that
    // the check reports it.
    void set_password(const std::string& password);
};

struct MainConfig {
    Json agent_id = "";
    Json agent_api_key = "";
    Json agent_ip = "";
    AuthConfig auth;
    Json agent_name = "";
    Json connect_mqtt = nullptr;  // unset until a file is read; a file without it means false
    Json mqtt_address = "";
    Json group_tg_id = "";
    Json agent_address = "";  // carried through load and save; nothing sets it
    Json timezone = "";

    // section: element 0 of "config". Members are taken as found; missing texts become "",
    // a missing "connect_mqtt" false, a missing or non-object "auth" empty credentials.
    void load(const Json& section);
    Json to_dict() const;
    // Reports (outside automatic mode only) in this order: agent_id, agent_api_key,
    // agent_name, agent_ip, connect_mqtt, timezone. Automatic mode fills: agent_id and
    // agent_api_key "", agent_name "default_agent_name", agent_ip local_ip() (default:
    // get_local_ip), connect_mqtt false, timezone "Europe/London".
    std::vector<std::string> validate(bool auto_mode, const std::function<std::string()>& local_ip = {});

    void set_agent_name(const std::string& value);
    void set_agent_ip(const std::string& value);
    void set_agent_id(const std::string& value);
    void set_agent_api_key(const std::string& value);
    void set_connect_mqtt(bool value);
    void set_mqtt_address(const std::string& value);
    void set_group_tg_id(const std::string& value);
    // Stores the zone only; applying it to the machine is ConfigHandler::set_timezone.
    void set_timezone(const std::string& value);
};

struct SubnetworkModel {
    std::int64_t id = 0;
    std::string ip;
    bool enable = true;
    std::optional<std::string> password;  // the miners' web password of this subnet; null when absent

    Json to_dict() const;
};

struct SubnetworksConfig {
    std::vector<SubnetworkModel> subnetworks;

    // section: the "subnetworks" array. Entries without an integer "id" or a non-empty text
    // "ip" are dropped silently; "enable" that is not a boolean reads as true, "password"
    // that is not a text as null; the address is normalised (normalize_subnet_text).
    // A value that is not an array is kept as found for writing back and reported by validate.
    void load(const Json& section);
    // {"subnetworks": [...]}
    Json to_dict() const;
    // Reports "subnetworks" when the loaded value was not an array; automatic mode makes it empty.
    std::vector<std::string> validate(bool auto_mode);

    std::int64_t get_next_subnetwork_id() const;
    SubnetworkModel add_subnetwork(bool enable, const std::string& ip, std::optional<std::string> password);
    // Each given value replaces the field; password: outer nullopt leaves it, inner nullopt clears it.
    std::optional<SubnetworkModel> update_subnetwork(std::int64_t id, std::optional<bool> enable = std::nullopt,
                                                     std::optional<std::string> ip = std::nullopt,
                                                     std::optional<std::optional<std::string>> password = std::nullopt);
    std::optional<SubnetworkModel> get_subnetwork_by_id(std::int64_t id) const;
    bool remove_subnetwork(std::int64_t id);

private:
    std::optional<Json> not_an_array_;  // the loaded value when it was not an array
};

// The tuning both worker loops share (power-schedule enforcement, miner polling): five
// common settings and one of the loop's own, in the file as an array of single-member
// objects, the flag named "enable". Each section describes its six settings once (name,
// type, default, automatic-mode value) and that description drives construction, load,
// to_list and validate alike.
struct LoopTuningConfig {
    Json enabled;
    Json main_loop_interval_seconds;
    Json max_concurrent_tasks;
    Json miner_ping_timeout_seconds;
    Json miner_data_retrieve_timeout_seconds;

    void set_enabled(bool value);
    void set_main_loop_interval_seconds(std::int64_t value);
    void set_max_concurrent_tasks(std::int64_t value);
    void set_miner_ping_timeout_seconds(std::int64_t value);
    void set_miner_data_retrieve_timeout_seconds(std::int64_t value);
};

// The power-schedule enforcement tuning.
struct SchedulerManagementConfig : LoopTuningConfig {
    Json auto_reboot_miner_on_failure;

    // Defaults: false, 20, 10, 5, 15, false.
    SchedulerManagementConfig();

    // section: the array of single-member objects; every known name sets its value as
    // found, a later occurrence wins, unknown names and non-object elements are ignored.
    void load(const Json& section);
    Json to_list() const;
    // Reports "scheduler_management.<name>" for each value of the wrong type, in both modes;
    // automatic mode replaces them with false, 20, 10, 5, 15, false.
    std::vector<std::string> validate(bool auto_mode);

    void set_auto_reboot_miner_on_failure(bool value);
};

// The miner polling tuning.
struct MonitoringMinersConfig : LoopTuningConfig {
    Json count_polling_attempts;

    // Defaults: false, 15, 15, 5, 15, 5.
    MonitoringMinersConfig();

    void load(const Json& section);
    Json to_list() const;
    // Reports "monitoring_miners.<name>" for each value of the wrong type, in both modes;
    // automatic mode replaces them with true, 20, 10, 5, 15, 6 (these differ from the
    // defaults on purpose: a missing value keeps its default, a broken one gets these).
    std::vector<std::string> validate(bool auto_mode);

    void set_count_polling_attempts(std::int64_t value);
};

// Electricity meter topics: a flag and meter entries kept as found
// ({"id", "enable", "topic", "transformation_ratio"}).
struct ElmetersConfig {
    Json enable = true;
    Json topics = Json::array();

    void load(const Json& section);
    Json to_list() const;
    // Reports "elmeters.enable" when null and "elmeters.elmeters_topics" when null or not an
    // array, in both modes; automatic mode sets true and [].
    std::vector<std::string> validate(bool auto_mode);

    // Appends a meter entry and returns true; throws std::runtime_error
    // "Ошибка создания счетчика: {e}" when the list cannot take it.
    bool add_elmeter(std::int64_t elmeter_id, bool enable, const std::string& topic,
                     std::int64_t transformation_ratio);
    // Changes the given values of the first entry with that id; returns the entry or nullopt.
    std::optional<Json> update_elmeter(std::int64_t id, std::optional<bool> enable = std::nullopt,
                                       std::optional<std::string> topic = std::nullopt,
                                       std::optional<std::int64_t> transformation_ratio = std::nullopt);
    // Removes the first entry with that id.
    bool delete_elmeter(std::int64_t id);
};

struct TemperatureSensorModel {
    std::int64_t id = 0;
    std::string name;
    std::string topic;
    bool enable = true;
    std::string unit = "C";  // "C" or "F"

    Json to_dict() const;
};

struct TemperatureSensorsConfig {
    std::vector<TemperatureSensorModel> sensors;

    // section: the "temperature_sensors" array. Kept: entries with an integer "id", non-empty
    // text "name" and "topic", and "unit" exactly "C" or "F"; "enable" that is not a boolean
    // reads as true. A value that is not an array is kept as found and reported by validate.
    void load(const Json& section);
    // {"temperature_sensors": [...]}
    Json to_dict() const;
    // Reports "sensors" when the loaded value was not an array; automatic mode makes it empty.
    std::vector<std::string> validate(bool auto_mode);

    std::int64_t get_next_sensor_id() const;
    TemperatureSensorModel add_sensor(const std::string& name, const std::string& topic, const std::string& unit,
                                      bool enable = true);
    // The unit changes only to "C" or "F".
    std::optional<TemperatureSensorModel> update_sensor(std::int64_t id, std::optional<std::string> name = std::nullopt,
                                                        std::optional<std::string> topic = std::nullopt,
                                                        std::optional<std::string> unit = std::nullopt,
                                                        std::optional<bool> enable = std::nullopt);
    bool remove_sensor(std::int64_t id);
    std::optional<TemperatureSensorModel> get_sensor_by_id(std::int64_t id) const;

private:
    std::optional<Json> not_an_array_;
};

struct HumiditySensorModel {
    std::int64_t id = 0;
    std::string name;
    std::string topic;
    bool enable = true;

    Json to_dict() const;
};

struct HumiditySensorsConfig {
    std::vector<HumiditySensorModel> sensors;

    // As the temperature sensors, without the unit.
    void load(const Json& section);
    // {"humidity_sensors": [...]}
    Json to_dict() const;
    std::vector<std::string> validate(bool auto_mode);

    std::int64_t get_next_sensor_id() const;
    HumiditySensorModel add_sensor(const std::string& name, const std::string& topic, bool enable = true);
    std::optional<HumiditySensorModel> update_sensor(std::int64_t id, std::optional<std::string> name = std::nullopt,
                                                     std::optional<std::string> topic = std::nullopt,
                                                     std::optional<bool> enable = std::nullopt);
    bool remove_sensor(std::int64_t id);
    std::optional<HumiditySensorModel> get_sensor_by_id(std::int64_t id) const;

private:
    std::optional<Json> not_an_array_;
};

}  // namespace kelvan::config
