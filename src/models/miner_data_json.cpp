/*
 * Converts the miner record types to and from nlohmann ordered_json. Each to_json replaces its
 * target with a fresh object and writes every member in a fixed order, turning empty optionals and
 * non-finite reals into null and the status into a tagged object. Nested records and arrays go
 * through the matching overloads. Each from_json fills a default record through an ObjectReader,
 * which checks every member's JSON type and throws std::invalid_argument naming record and member.
 * The caller's object is assigned only at the end. dump_miner_data and parse_miner_data wrap this
 * for whole stored texts.
 */
#include "models/miner_data_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace kelvan::models {
namespace {

using Json = nlohmann::ordered_json;

// Tag key and record name of the status object; the reader accepts a status only when this key
// holds exactly this name.
constexpr std::string_view STATUS_ENUM_TAG = "__enum__";
constexpr std::string_view STATUS_ENUM_NAME = "MinerStatus";

// Empty optionals and NaN or infinite values both become null, since JSON has no token for the
// latter. Reading null back gives an empty optional, so a stored NaN hashrate returns as no
// hashrate, while 12.5 stays 12.5.
Json real_or_null(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

// Unlike real_or_null it checks nothing about the value itself; the engaged value is converted by
// nlohmann's own Json constructor for T.
template <class T>
Json value_or_null(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Json(*value);
}

// For MinerStatus::STABLE this yields {"__enum__": "MinerStatus", "value": "stable"}, the exact
// shape the MinerStatus reader below demands.
Json status_json(const std::optional<MinerStatus>& status) {
    if (!status) return nullptr;
    Json j = Json::object();
    j[std::string(STATUS_ENUM_TAG)] = STATUS_ENUM_NAME;
    j["value"] = to_string(*status);
    return j;
}

// Reads the members of one JSON object into a record, naming the record and member in
// every complaint so that a corrupt document can be traced to its field.
class ObjectReader {
public:
    // Keeps a reference to j and a view of record, so both must outlive the reader. A value that
    // is not an object is rejected here, before any member is looked up.
    ObjectReader(const Json& j, std::string_view record) : j_(j), record_(record) {
        if (!j.is_object()) fail_record("ожидался объект JSON");
    }

    // Only absence fails here. A member present with null still reaches read, where an optional
    // target becomes empty and every other target type rejects it.
    template <class T>
    void required(const char* name, T& out) {
        const Json* m = find(name);
        if (m == nullptr) fail(name, "отсутствует обязательное поле");
        read(name, *m, out);
    }

    // An absent member leaves out as it was, which in every from_json below is the default of a
    // freshly constructed record.
    template <class T>
    void optional(const char* name, T& out) {
        if (const Json* m = find(name)) read(name, *m, out);
    }

private:
    // Returns a pointer into j_ rather than a copy, valid as long as the document is.
    const Json* find(const char* name) const {
        auto it = j_.find(name);
        return it == j_.end() ? nullptr : &*it;
    }

    // Used only when the value itself is not an object, so there is no member name to report.
    [[noreturn]] void fail_record(std::string_view why) const {
        throw std::invalid_argument("Некорректный документ майнера: " + std::string(record_) + ": " +
                                    std::string(why));
    }
    // Names the member as record.member, for example HashboardData.slot. A failure inside a nested
    // record is raised by that record's own reader, so it reads DeviceInfo.make rather than
    // MinerDataModel.device_info.
    [[noreturn]] void fail(const char* name, std::string_view why) const {
        throw std::invalid_argument("Некорректный документ майнера: поле " + std::string(record_) + "." +
                                    name + ": " + std::string(why));
    }

    void read(const char* name, const Json& m, std::string& out) const {
        if (!m.is_string()) fail(name, "ожидалась строка");
        out = m.get<std::string>();
    }
    // nlohmann parses a non-negative integer as unsigned, so that case is checked first against
    // the int64 maximum: 42 passes, while 9223372036854775808 (2^63) fails as out of range.
    // Negative integers take the signed path; reals such as 42.0 fail as not integers.
    void read(const char* name, const Json& m, std::int64_t& out) const {
        if (m.is_number_unsigned()) {
            auto u = m.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fail(name, "целое число вне диапазона");
            out = static_cast<std::int64_t>(u);
            return;
        }
        if (!m.is_number_integer()) fail(name, "ожидалось целое число");
        out = m.get<std::int64_t>();
    }
    // Any JSON number is accepted, so an integer 3 reads as 3.0. Null is not a number and fails
    // unless the target is an optional.
    void read(const char* name, const Json& m, double& out) const {
        if (!m.is_number()) fail(name, "ожидалось число");
        out = m.get<double>();
    }
    // Only true and false pass; 0, 1 or "true" fail.
    void read(const char* name, const Json& m, bool& out) const {
        if (!m.is_boolean()) fail(name, "ожидалось логическое значение");
        out = m.get<bool>();
    }
    // The status must be an object whose tag member holds exactly STATUS_ENUM_NAME and whose value
    // member is a string known to miner_status_from_string. Any other members of that object are
    // ignored.
    void read(const char* name, const Json& m, MinerStatus& out) const {
        if (!m.is_object()) fail(name, "ожидался объект перечисления");
        auto tag = m.find(std::string(STATUS_ENUM_TAG));
        if (tag == m.end() || !tag->is_string() || tag->get<std::string>() != STATUS_ENUM_NAME)
            fail(name, "ожидалось перечисление MinerStatus");
        auto value = m.find("value");
        if (value == m.end() || !value->is_string()) fail(name, "нет текстового значения");
        auto status = miner_status_from_string(value->get<std::string>());
        if (!status) fail(name, "неизвестный статус \"" + value->get<std::string>() + "\"");
        out = *status;
    }
    // Fault codes and severities are stored as bare strings, not as the tagged object used for the
    // status.
    void read(const char* name, const Json& m, ErrorCode& out) const {
        if (!m.is_string()) fail(name, "ожидалась строка");
        auto code = error_code_from_string(m.get<std::string>());
        if (!code) fail(name, "неизвестный код ошибки \"" + m.get<std::string>() + "\"");
        out = *code;
    }
    void read(const char* name, const Json& m, ErrorLevel& out) const {
        if (!m.is_string()) fail(name, "ожидалась строка");
        auto level = error_level_from_string(m.get<std::string>());
        if (!level) fail(name, "неизвестный уровень \"" + m.get<std::string>() + "\"");
        out = *level;
    }
    // Nested records go to their own from_json, so the member name is unused here. The constraint
    // keeps this template away from types without a from_json. The exact-type overloads above are
    // preferred over it.
    template <class Record>
        requires requires(const Json& j, Record& r) { from_json(j, r); }
    void read(const char*, const Json& m, Record& out) const {
        from_json(m, out);
    }
    // Null resets the optional. Any other value is first read into a value-initialised T, so the
    // optional becomes engaged only after that read succeeds.
    template <class T>
    void read(const char* name, const Json& m, std::optional<T>& out) const {
        if (m.is_null()) {
            out.reset();
            return;
        }
        T value{};
        read(name, m, value);
        out = std::move(value);
    }
    // Items are collected in a separate vector that replaces out only after every item has been
    // read, so a bad item leaves out untouched. The error names the array member but not the
    // item's position. An empty array yields an empty vector.
    template <class T>
    void read(const char* name, const Json& m, std::vector<T>& out) const {
        if (!m.is_array()) fail(name, "ожидался массив");
        std::vector<T> values;
        values.reserve(m.size());
        for (const Json& item : m) {
            T value{};
            read(name, item, value);
            values.push_back(std::move(value));
        }
        out = std::move(values);
    }

    const Json& j_;
    std::string_view record_;
};

}  // namespace

// Assigning a fresh object first discards whatever j held. Every member is then written, empty
// ones as null, so the document lists all keys.
void to_json(Json& j, const DeviceInfo& v) {
    j = Json::object();
    j["make"] = value_or_null(v.make);
    j["model"] = value_or_null(v.model);
    j["firmware"] = value_or_null(v.firmware);
    j["algo"] = value_or_null(v.algo);
}

void to_json(Json& j, const FanData& v) {
    j = Json::object();
    j["speed"] = value_or_null(v.speed);
    j["max_speed"] = value_or_null(v.max_speed);
}

void to_json(Json& j, const HashboardData& v) {
    j = Json::object();
    j["slot"] = v.slot;
    j["hashrate"] = real_or_null(v.hashrate);
    j["temp"] = value_or_null(v.temp);
    j["chip_temp"] = value_or_null(v.chip_temp);
    j["chips"] = value_or_null(v.chips);
    j["expected_chips"] = v.expected_chips;
    j["serial_number"] = value_or_null(v.serial_number);
    j["missing"] = v.missing;
    j["tuned"] = value_or_null(v.tuned);
    j["active"] = value_or_null(v.active);
    j["voltage"] = real_or_null(v.voltage);
}

void to_json(Json& j, const PoolData& v) {
    j = Json::object();
    j["url"] = value_or_null(v.url);
    j["accepted"] = v.accepted;
    j["rejected"] = v.rejected;
    j["get_failures"] = v.get_failures;
    j["remote_failures"] = v.remote_failures;
    j["active"] = v.active;
    j["alive"] = v.alive;
    j["index"] = v.index;
    j["user"] = value_or_null(v.user);
    j["password"] = value_or_null(v.password);
    j["pool_rejected_percent"] = real_or_null(v.pool_rejected_percent);
    j["pool_stale_percent"] = real_or_null(v.pool_stale_percent);
}

void to_json(Json& j, const ConfigData& v) {
    j = Json::object();
    j["fan_mode"] = value_or_null(v.fan_mode);
    j["fan_minimum_fans"] = value_or_null(v.fan_minimum_fans);
    j["fan_minimum_speed"] = value_or_null(v.fan_minimum_speed);
    j["temperature_target"] = value_or_null(v.temperature_target);
    j["temperature_hot"] = value_or_null(v.temperature_hot);
    j["temperature_danger"] = value_or_null(v.temperature_danger);
    j["mining_mode"] = value_or_null(v.mining_mode);
    j["pools"] = v.pools;
}

// Code and severity are written as bare text or null, the form the ErrorCode and ErrorLevel
// readers expect.
void to_json(Json& j, const ErrorData& v) {
    j = Json::object();
    j["error_message"] = v.error_message;
    j["error_code"] = v.error_code ? Json(to_string(*v.error_code)) : Json(nullptr);
    j["error_severity"] = v.error_severity ? Json(to_string(*v.error_severity)) : Json(nullptr);
}

// Insertion order here becomes the key order of the dump, because ordered_json keeps it. config is
// written as a nested object or as null.
void to_json(Json& j, const MinerDataModel& v) {
    j = Json::object();
    j["ip"] = v.ip;
    j["device_info"] = v.device_info;
    j["mac"] = value_or_null(v.mac);
    j["status"] = status_json(v.status);
    j["api_ver"] = value_or_null(v.api_ver);
    j["fw_ver"] = value_or_null(v.fw_ver);
    j["hostname"] = value_or_null(v.hostname);
    j["expected_hashrate"] = real_or_null(v.expected_hashrate);
    j["expected_hashboards"] = value_or_null(v.expected_hashboards);
    j["expected_chips"] = value_or_null(v.expected_chips);
    j["expected_fans"] = value_or_null(v.expected_fans);
    j["env_temp"] = value_or_null(v.env_temp);
    j["wattage"] = value_or_null(v.wattage);
    j["voltage"] = real_or_null(v.voltage);
    j["fan_psu"] = value_or_null(v.fan_psu);
    j["fault_light"] = value_or_null(v.fault_light);
    j["errors"] = v.errors;
    j["is_mining"] = value_or_null(v.is_mining);
    j["is_sleep"] = value_or_null(v.is_sleep);
    j["uptime"] = value_or_null(v.uptime);
    j["hashrate"] = real_or_null(v.hashrate);
    j["wattage_limit"] = value_or_null(v.wattage_limit);
    j["total_chips"] = value_or_null(v.total_chips);
    j["nominal"] = value_or_null(v.nominal);
    j["percent_expected_chips"] = real_or_null(v.percent_expected_chips);
    j["percent_expected_hashrate"] = real_or_null(v.percent_expected_hashrate);
    j["percent_expected_wattage"] = real_or_null(v.percent_expected_wattage);
    j["temperature_avg"] = value_or_null(v.temperature_avg);
    j["efficiency"] = real_or_null(v.efficiency);
    j["datetime"] = value_or_null(v.datetime);
    j["timestamp"] = value_or_null(v.timestamp);
    j["fans"] = v.fans;
    j["hashboards"] = v.hashboards;
    j["pools"] = v.pools;
    j["config"] = v.config ? Json(*v.config) : Json(nullptr);
}

// Filling a local and assigning it to v only at the end leaves v unchanged when any member throws;
// every from_json below follows the same pattern.
void from_json(const Json& j, DeviceInfo& v) {
    ObjectReader r(j, "DeviceInfo");
    DeviceInfo out;
    r.optional("make", out.make);
    r.optional("model", out.model);
    r.optional("firmware", out.firmware);
    r.optional("algo", out.algo);
    v = std::move(out);
}

void from_json(const Json& j, FanData& v) {
    ObjectReader r(j, "FanData");
    FanData out;
    r.optional("speed", out.speed);
    r.optional("max_speed", out.max_speed);
    v = out;
}

// Only slot is required; every other member keeps the record's default when absent.
void from_json(const Json& j, HashboardData& v) {
    ObjectReader r(j, "HashboardData");
    HashboardData out;
    r.required("slot", out.slot);
    r.optional("hashrate", out.hashrate);
    r.optional("temp", out.temp);
    r.optional("chip_temp", out.chip_temp);
    r.optional("chips", out.chips);
    r.optional("expected_chips", out.expected_chips);
    r.optional("serial_number", out.serial_number);
    r.optional("missing", out.missing);
    r.optional("tuned", out.tuned);
    r.optional("active", out.active);
    r.optional("voltage", out.voltage);
    v = std::move(out);
}

void from_json(const Json& j, PoolData& v) {
    ObjectReader r(j, "PoolData");
    PoolData out;
    r.optional("url", out.url);
    r.optional("accepted", out.accepted);
    r.optional("rejected", out.rejected);
    r.optional("get_failures", out.get_failures);
    r.optional("remote_failures", out.remote_failures);
    r.optional("active", out.active);
    r.optional("alive", out.alive);
    r.optional("index", out.index);
    r.optional("user", out.user);
    r.optional("password", out.password);
    r.optional("pool_rejected_percent", out.pool_rejected_percent);
    r.optional("pool_stale_percent", out.pool_stale_percent);
    v = std::move(out);
}

void from_json(const Json& j, ConfigData& v) {
    ObjectReader r(j, "ConfigData");
    ConfigData out;
    r.optional("fan_mode", out.fan_mode);
    r.optional("fan_minimum_fans", out.fan_minimum_fans);
    r.optional("fan_minimum_speed", out.fan_minimum_speed);
    r.optional("temperature_target", out.temperature_target);
    r.optional("temperature_hot", out.temperature_hot);
    r.optional("temperature_danger", out.temperature_danger);
    r.optional("mining_mode", out.mining_mode);
    r.optional("pools", out.pools);
    v = std::move(out);
}

void from_json(const Json& j, ErrorData& v) {
    ObjectReader r(j, "ErrorData");
    ErrorData out;
    r.required("error_message", out.error_message);
    r.optional("error_code", out.error_code);
    r.optional("error_severity", out.error_severity);
    v = std::move(out);
}

// ip, device_info and mac must be present. Members not named here are never looked up, so unknown
// ones are ignored.
void from_json(const Json& j, MinerDataModel& v) {
    ObjectReader r(j, "MinerDataModel");
    MinerDataModel out;
    r.required("ip", out.ip);
    r.required("device_info", out.device_info);
    r.required("mac", out.mac);
    r.optional("status", out.status);
    r.optional("api_ver", out.api_ver);
    r.optional("fw_ver", out.fw_ver);
    r.optional("hostname", out.hostname);
    r.optional("expected_hashrate", out.expected_hashrate);
    r.optional("expected_hashboards", out.expected_hashboards);
    r.optional("expected_chips", out.expected_chips);
    r.optional("expected_fans", out.expected_fans);
    r.optional("env_temp", out.env_temp);
    r.optional("wattage", out.wattage);
    r.optional("voltage", out.voltage);
    r.optional("fan_psu", out.fan_psu);
    r.optional("fault_light", out.fault_light);
    r.optional("errors", out.errors);
    r.optional("is_mining", out.is_mining);
    r.optional("is_sleep", out.is_sleep);
    r.optional("uptime", out.uptime);
    r.optional("hashrate", out.hashrate);
    r.optional("wattage_limit", out.wattage_limit);
    r.optional("total_chips", out.total_chips);
    r.optional("nominal", out.nominal);
    r.optional("percent_expected_chips", out.percent_expected_chips);
    r.optional("percent_expected_hashrate", out.percent_expected_hashrate);
    r.optional("percent_expected_wattage", out.percent_expected_wattage);
    r.optional("temperature_avg", out.temperature_avg);
    r.optional("efficiency", out.efficiency);
    r.optional("datetime", out.datetime);
    r.optional("timestamp", out.timestamp);
    r.optional("fans", out.fans);
    r.optional("hashboards", out.hashboards);
    r.optional("pools", out.pools);
    r.optional("config", out.config);
    v = std::move(out);
}

// Json(record) reaches the MinerDataModel to_json above, and dump() with no arguments produces
// text without indentation.
std::string dump_miner_data(const MinerDataModel& record) { return Json(record).dump(); }

// With allow_exceptions false, a syntax error, empty text included, yields a discarded value
// instead of nlohmann's parse_error. Malformed text therefore surfaces as std::invalid_argument,
// like a bad member.
MinerDataModel parse_miner_data(std::string_view text) {
    Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw std::invalid_argument("Некорректный документ майнера: не JSON");
    MinerDataModel record;
    from_json(j, record);
    return record;
}

}  // namespace kelvan::models
