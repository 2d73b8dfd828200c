#pragma once
// The closed list of keys of the settings table, each with its value type and default. The
// declaration order is the order of the start-up seed and of every listing.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelvan::models {

enum class ConfigKey {
    KELVAN_CLOUD_ADDRESS,
    KELVAN_CLOUD_USER,
    KELVAN_CLOUD_PASSWORD,
    AGENT_NAME,
    AGENT_TIMEZONE,
    MQTT_ENABLED,
    MQTT_ADDRESS,
    NOTIFICATIONS_TG_ID,
    MODULE_ELMETERS_ENABLED,
    MODULE_SCHEDULER_ENABLED,
    MODULE_SCHEDULER_THREADS,
    MODULE_SENSORS_POWER_ENABLED,
    MODULE_SENSORS_CURRENT_ENABLED,
    MODULE_SENSORS_VOLTAGE_ENABLED,
};

// The value types of settings; the type word ("int", "float", "str", "bool") also names the
// value column of the settings table (`value_int`, ...).
enum class SettingType { INT, FLOAT, STR, BOOL };

using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

struct ConfigKeyInfo {
    ConfigKey key;
    std::string_view key_name;
    SettingType type;
    SettingValue default_value;
};

// Every key, in declaration order.
std::span<const ConfigKeyInfo> all_config_keys();
const ConfigKeyInfo& info(ConfigKey key);
std::string_view key_name(ConfigKey key);
SettingType key_type(ConfigKey key);
const SettingValue& default_value(ConfigKey key);

std::string_view type_name(SettingType type);
// "value_int", "value_float", "value_str" or "value_bool".
std::string_view value_column(SettingType type);
// The type word of a value: "bool", "int", "float" or "str".
std::string_view value_type_name(const SettingValue& value);

}  // namespace kelvan::models
