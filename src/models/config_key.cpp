/*
 * Holds the settings key table as a single function-local array and answers look-ups by key for
 * its name, type and default value. info indexes the array by the enum's numeric value, so the
 * entries must stay in the declaration order of ConfigKey. The type helpers map each SettingType
 * to its type word and its column name, and value_type_name does the same for a value's held
 * alternative.
 */
#include "models/config_key.hpp"

#include <array>
#include <stdexcept>

namespace kelvan::models {

namespace {

using namespace std::string_literals;

const std::array<ConfigKeyInfo, 14>& table() {
    // The cloud's Kafka address ships as a placeholder on this machine: operators set it.
    static const std::array<ConfigKeyInfo, 14> keys{{
        {ConfigKey::KELVAN_CLOUD_ADDRESS, "kelvan_cloud_address", SettingType::STR, "127.0.0.1:9094"s},
        {ConfigKey::KELVAN_CLOUD_USER, "kelvan_cloud_user", SettingType::STR, ""s},
        {ConfigKey::KELVAN_CLOUD_PASSWORD, "kelvan_cloud_password", SettingType::STR, ""s},
        {ConfigKey::AGENT_NAME, "agent_name", SettingType::STR, "Без названия"s},
        {ConfigKey::AGENT_TIMEZONE, "agent_timezone", SettingType::STR, "Без названия"s},
        {ConfigKey::MQTT_ENABLED, "mqtt_enabled", SettingType::BOOL, false},
        {ConfigKey::MQTT_ADDRESS, "mqtt_address", SettingType::STR, ""s},
        {ConfigKey::NOTIFICATIONS_TG_ID, "notifications_tg_id", SettingType::STR, ""s},
        {ConfigKey::MODULE_ELMETERS_ENABLED, "module_elmeters_enabled", SettingType::BOOL, true},
        {ConfigKey::MODULE_SCHEDULER_ENABLED, "module_scheduler_enabled", SettingType::BOOL, true},
        {ConfigKey::MODULE_SCHEDULER_THREADS, "module_scheduler_threads", SettingType::INT, std::int64_t{20}},
        {ConfigKey::MODULE_SENSORS_POWER_ENABLED, "module_sensors_power_enabled", SettingType::BOOL, true},
        {ConfigKey::MODULE_SENSORS_CURRENT_ENABLED, "module_sensors_current_enabled", SettingType::BOOL, true},
        {ConfigKey::MODULE_SENSORS_VOLTAGE_ENABLED, "module_sensors_voltage_enabled", SettingType::BOOL, true},
    }};
    return keys;
}

}  // namespace

std::span<const ConfigKeyInfo> all_config_keys() { return table(); }

const ConfigKeyInfo& info(ConfigKey key) {
    const auto index = static_cast<std::size_t>(key);
    // Any cast value of 14 or above, including a negative one turned into a large size_t, throws
    // here instead of reading past the entries.
    if (index >= table().size()) throw std::out_of_range("unknown ConfigKey");
    return table()[index];
}

std::string_view key_name(ConfigKey key) { return info(key).key_name; }
SettingType key_type(ConfigKey key) { return info(key).type; }
const SettingValue& default_value(ConfigKey key) { return info(key).default_value; }

std::string_view type_name(SettingType type) {
    switch (type) {
        case SettingType::INT: return "int";
        case SettingType::FLOAT: return "float";
        case SettingType::STR: return "str";
        case SettingType::BOOL: return "bool";
    }
    // This line is reached only for a value outside the four enumerators, and it falls back to the
    // text type; value_column does the same with "value_str".
    return "str";
}

std::string_view value_column(SettingType type) {
    switch (type) {
        case SettingType::INT: return "value_int";
        case SettingType::FLOAT: return "value_float";
        case SettingType::STR: return "value_str";
        case SettingType::BOOL: return "value_bool";
    }
    return "value_str";
}

std::string_view value_type_name(const SettingValue& value) {
    // The index follows the alternative order of SettingValue (bool, int64, double, string), so
    // reordering that variant changes these answers.
    switch (value.index()) {
        case 0: return "bool";
        case 1: return "int";
        case 2: return "float";
        default: return "str";
    }
}

}  // namespace kelvan::models
