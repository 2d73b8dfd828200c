#pragma once
// The JSON document of a miner record, as the Redis store writes and reads it: one object
// per record with the members in field order (ordered_json), nested objects for
// device_info and config, arrays for errors/fans/hashboards/pools, JSON null for an empty
// field, and `status` as {"__enum__": "MinerStatus", "value": "<text>"} or null.
//
// Readers are strict about types: a member of the wrong JSON type, an unknown status,
// fault code or severity text, or a missing required member (ip, device_info, mac, a
// board's slot, a fault's error_message) throws std::invalid_argument naming the member.
// Absent optional members read as their defaults; members the reader does not know are
// ignored. A real that is not finite is written as null (JSON has no NaN).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/miner_data.hpp"

namespace kelvan::models {

void to_json(nlohmann::ordered_json& j, const DeviceInfo& value);
void to_json(nlohmann::ordered_json& j, const FanData& value);
void to_json(nlohmann::ordered_json& j, const HashboardData& value);
void to_json(nlohmann::ordered_json& j, const PoolData& value);
void to_json(nlohmann::ordered_json& j, const ConfigData& value);
void to_json(nlohmann::ordered_json& j, const ErrorData& value);
void to_json(nlohmann::ordered_json& j, const MinerDataModel& value);

void from_json(const nlohmann::ordered_json& j, DeviceInfo& value);
void from_json(const nlohmann::ordered_json& j, FanData& value);
void from_json(const nlohmann::ordered_json& j, HashboardData& value);
void from_json(const nlohmann::ordered_json& j, PoolData& value);
void from_json(const nlohmann::ordered_json& j, ConfigData& value);
void from_json(const nlohmann::ordered_json& j, ErrorData& value);
void from_json(const nlohmann::ordered_json& j, MinerDataModel& value);

// The stored text of a record: compact, UTF-8 as is.
std::string dump_miner_data(const MinerDataModel& record);
// Reads a stored text back; throws std::invalid_argument on malformed JSON or a bad member.
MinerDataModel parse_miner_data(std::string_view text);

}  // namespace kelvan::models
