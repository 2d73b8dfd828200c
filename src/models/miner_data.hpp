#pragma once
// The record of one ASIC miner as last polled, with its sub-records. Plain values: the data
// handler fills them, the status analysis rewrites `status` and `errors`, the Redis store
// keeps them as JSON (miner_data_json.hpp). Field names are the stored JSON member names.
//
// Integers are 64-bit and reals double; a null field is an empty optional.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/error_registry.hpp"
#include "models/miner_status.hpp"

namespace kelvan::models {

struct DeviceInfo {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<std::string> firmware;  // firmware family (vendor)
    std::optional<std::string> algo;

    bool operator==(const DeviceInfo&) const = default;
};

struct FanData {
    std::optional<std::int64_t> speed;  // rpm, as reported
    std::optional<std::int64_t> max_speed;

    bool operator==(const FanData&) const = default;
};

struct HashboardData {
    std::int64_t slot = 0;  // board position from 0
    std::optional<double> hashrate;
    std::optional<std::int64_t> temp;
    std::optional<std::int64_t> chip_temp;
    std::optional<std::int64_t> chips;
    std::int64_t expected_chips = 0;
    std::optional<std::string> serial_number;
    bool missing = false;
    std::optional<bool> tuned;
    std::optional<bool> active;
    std::optional<double> voltage;

    bool operator==(const HashboardData&) const = default;
};

struct PoolData {
    std::optional<std::string> url;
    std::int64_t accepted = 0;
    std::int64_t rejected = 0;
    std::int64_t get_failures = 0;
    std::int64_t remote_failures = 0;
    bool active = false;  // the pool in use
    bool alive = false;
    std::int64_t index = 0;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<double> pool_rejected_percent;
    std::optional<double> pool_stale_percent;

    bool operator==(const PoolData&) const = default;
};

struct ConfigData {
    std::optional<std::string> fan_mode;
    std::optional<std::int64_t> fan_minimum_fans;
    std::optional<std::int64_t> fan_minimum_speed;
    std::optional<std::int64_t> temperature_target;
    std::optional<std::int64_t> temperature_hot;
    std::optional<std::int64_t> temperature_danger;
    std::optional<std::string> mining_mode;
    std::vector<std::string> pools;  // URLs of the configured pool groups, in order

    bool operator==(const ConfigData&) const = default;
};

// One fault. In a stored record `error_code` is set for faults the agent derived and empty
// for faults the miner reported; `error_severity` is always set there.
struct ErrorData {
    std::string error_message;
    std::optional<ErrorCode> error_code;
    std::optional<ErrorLevel> error_severity;

    bool operator==(const ErrorData&) const = default;
};

// Members in the order of the stored document.
struct MinerDataModel {
    std::string ip;
    DeviceInfo device_info;
    std::optional<std::string> mac;  // always present in the document, may be null or empty
    std::optional<MinerStatus> status;
    std::optional<std::string> api_ver;
    std::optional<std::string> fw_ver;
    std::optional<std::string> hostname;
    std::optional<double> expected_hashrate;
    std::optional<std::int64_t> expected_hashboards;
    std::optional<std::int64_t> expected_chips;
    std::optional<std::int64_t> expected_fans;
    std::optional<std::int64_t> env_temp;
    std::optional<std::int64_t> wattage;
    std::optional<double> voltage;
    std::optional<bool> fan_psu;
    std::optional<bool> fault_light;
    std::vector<ErrorData> errors;
    std::optional<bool> is_mining;
    std::optional<bool> is_sleep;
    std::optional<std::int64_t> uptime;
    std::optional<double> hashrate;
    std::optional<std::int64_t> wattage_limit;
    std::optional<std::int64_t> total_chips;
    std::optional<bool> nominal;
    std::optional<double> percent_expected_chips;
    std::optional<double> percent_expected_hashrate;
    std::optional<double> percent_expected_wattage;
    std::optional<std::int64_t> temperature_avg;
    std::optional<double> efficiency;
    std::optional<std::string> datetime;
    std::optional<std::int64_t> timestamp;
    std::vector<FanData> fans;
    std::vector<HashboardData> hashboards;
    std::vector<PoolData> pools;
    std::optional<ConfigData> config;

    bool operator==(const MinerDataModel&) const = default;
};

}  // namespace kelvan::models
