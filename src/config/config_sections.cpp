/*
 * Maps each part of the hand-edited configuration document to a typed section with loading,
 * serialisation, validation and record editing. Reads go through lenient helpers that treat any
 * wrong JSON type as absent. Scalar settings are stored as raw Json, so a bad value survives until
 * validate reports it and, in automatic mode, replaces it. List sections drop malformed entries on
 * load but keep a whole non-array value aside, and saving writes it back unchanged until validate
 * in automatic mode or an add clears it. The two worker-loop sections share one table-driven
 * implementation.
 */
#include "config/config_sections.hpp"

#include <array>
#include <limits>
#include <stdexcept>

#include "config/network_text.hpp"
#include "config/system_access.hpp"
#include "utils/password.hpp"

namespace kelvan::config {

namespace {

// The member of an object, or null when value is not an object or lacks it. Every read of
// the file goes through here: the file is hand-edited, so any member may have any type.
const Json& member(const Json& value, const char* name) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(name);
    return it == value.end() ? null_value : *it;
}

// Unlike member, this tells an absent key apart from one present with the value null.
bool has_member(const Json& value, const char* name) { return value.is_object() && value.contains(name); }

bool is_non_empty_text(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// A record id: a JSON integer within int64 (booleans and fractions are not ids).
std::optional<std::int64_t> record_id(const Json& value) {
    // Unsigned JSON integers above INT64_MAX, such as 9223372036854775808, are rejected instead of
    // wrapping to a negative id.
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

template <typename Record>
std::int64_t next_id(const std::vector<Record>& records) {
    // The first record seeds the maximum, so negative ids also work. Ids {3, 7} give 8, {-5} gives
    // -4, and an empty list gives 1.
    std::int64_t max_id = 0;
    bool any = false;
    for (const auto& r : records) {
        if (!any || r.id > max_id) max_id = r.id;
        any = true;
    }
    return any ? max_id + 1 : 1;
}

template <typename Record>
Record* find_by_id(std::vector<Record>& records, std::int64_t id) {
    for (auto& r : records)
        if (r.id == id) return &r;
    return nullptr;
}

template <typename Record>
bool remove_by_id(std::vector<Record>& records, std::int64_t id) {
    // Removes only the first record with that id. Any later duplicate from a hand-edited file
    // stays.
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->id == id) {
            records.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- value rules -------------------------------------------------------------------------

bool is_config_integer(const Json& value) { return value.is_number_integer() || value.is_boolean(); }
bool is_config_boolean(const Json& value) { return value.is_boolean(); }
// Null counts as empty, so a key present with the value null is filled or reported like an absent
// one.
bool is_empty_text(const Json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Booleans map to 1 and 0, matching is_config_integer's acceptance of them. Other non-integers and
// out-of-range unsigned values give fallback.
std::int64_t int_value_or(const Json& value, std::int64_t fallback) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    return record_id(value).value_or(fallback);
}

bool bool_value_or(const Json& value, bool fallback) { return value.is_boolean() ? value.get<bool>() : fallback; }

std::string text_value_or(const Json& value, const std::string& fallback) {
    return value.is_string() ? value.get<std::string>() : fallback;
}

// ---- auth ------------------------------------------------------------------------------

void AuthConfig::load(const Json& section) {
    // Present values are kept whatever their type. Only absence becomes an empty string, which
    // validate then treats as missing.
    login = has_member(section, "login") ? section.at("login") : Json("");
    password = has_member(section, "password") ? section.at("password") : Json("");
}

Json AuthConfig::to_dict() const { return Json{{"login", login}, {"password", password}}; }

std::vector<std::string> AuthConfig::validate(bool auto_mode, const std::function<std::string()>& new_password_hash) {
    std::vector<std::string> missing;
    if (is_empty_text(login)) {
        if (auto_mode) login = "admin";
        else missing.emplace_back("login");
    }
    if (is_empty_text(password)) {
        // Without a supplier, the stored password is the hash of a random token that is not kept
        // anywhere.
        if (auto_mode)
            password = new_password_hash ? new_password_hash() : utils::hash_password(utils::random_token(20));
        else
            missing.emplace_back("password");
    }
    return missing;
}

void AuthConfig::set_login(const std::string& value) { login = value; }
void AuthConfig::set_password(const std::string& value) {
    // An empty value clears the password to an empty string, which the next validate treats as
    // missing. Any other value is stored only as its hash.
    password = value.empty() ? std::string() : utils::hash_password(value);
}

// ---- main ------------------------------------------------------------------------------

void MainConfig::load(const Json& section) {
    // Each absent text setting becomes "", which validate sees as empty. Auth is read from its own
    // sub-object, and a non-object there loads as if every member were absent.
    auto text = [&](const char* name) { return has_member(section, name) ? section.at(name) : Json(""); };
    agent_id = text("agent_id");
    agent_api_key = text("agent_api_key");
    agent_ip = text("agent_ip");
    auth.load(member(section, "auth"));
    agent_name = text("agent_name");
    // connect_mqtt defaults to false when absent. An explicit null is kept for validate to report.
    connect_mqtt = has_member(section, "connect_mqtt") ? section.at("connect_mqtt") : Json(false);
    mqtt_address = text("mqtt_address");
    group_tg_id = text("group_tg_id");
    agent_address = text("agent_address");
    timezone = text("timezone");
}

Json MainConfig::to_dict() const {
    return Json{{"agent_id", agent_id},         {"agent_api_key", agent_api_key}, {"agent_ip", agent_ip},
                {"auth", auth.to_dict()},       {"agent_name", agent_name},       {"connect_mqtt", connect_mqtt},
                {"mqtt_address", mqtt_address}, {"group_tg_id", group_tg_id},     {"agent_address", agent_address},
                {"timezone", timezone}};
}

std::vector<std::string> MainConfig::validate(bool auto_mode, const std::function<std::string()>& local_ip) {
    std::vector<std::string> missing;
    // Fills or reports only empty text. A non-empty value of the wrong type, such as a number,
    // passes unchanged.
    auto check = [&](Json& field, const char* name, auto fill) {
        if (!is_empty_text(field)) return;
        if (auto_mode) field = fill();
        else missing.emplace_back(name);
    };
    // agent_id and agent_api_key are filled with empty strings, so automatic mode stops reporting
    // them without giving them a value. The next manual check reports them again.
    check(agent_id, "agent_id", [] { return std::string(); });
    check(agent_api_key, "agent_api_key", [] { return std::string(); });
    check(agent_name, "agent_name", [] { return std::string("default_agent_name"); });
    // The local address is looked up only when agent_ip is empty in automatic mode.
    check(agent_ip, "agent_ip", [&] { return local_ip ? local_ip() : get_local_ip(); });
    if (connect_mqtt.is_null()) {
        if (auto_mode) connect_mqtt = false;
        else missing.emplace_back("connect_mqtt");
    }
    check(timezone, "timezone", [] { return std::string("Europe/London"); });
    return missing;
}

void MainConfig::set_agent_name(const std::string& value) { agent_name = value; }
void MainConfig::set_agent_ip(const std::string& value) { agent_ip = value; }
void MainConfig::set_agent_id(const std::string& value) { agent_id = value; }
void MainConfig::set_agent_api_key(const std::string& value) { agent_api_key = value; }
void MainConfig::set_connect_mqtt(bool value) { connect_mqtt = value; }
void MainConfig::set_mqtt_address(const std::string& value) { mqtt_address = value; }
void MainConfig::set_group_tg_id(const std::string& value) { group_tg_id = value; }
void MainConfig::set_timezone(const std::string& value) { timezone = value; }

// ---- subnets ---------------------------------------------------------------------------

Json SubnetworkModel::to_dict() const {
    // No password is written as null. load reads that back as no password, because it keeps only
    // strings.
    return Json{{"id", id}, {"ip", ip}, {"enable", enable}, {"password", password ? Json(*password) : Json(nullptr)}};
}

void SubnetworksConfig::load(const Json& section) {
    subnetworks.clear();
    not_an_array_.reset();
    // A non-array value is kept as found, so saving writes it back instead of discarding it.
    if (!section.is_array()) {
        not_an_array_ = section;
        return;
    }
    for (const auto& entry : section) {
        auto id = record_id(member(entry, "id"));
        const Json& ip = member(entry, "ip");
        // Entries without an integer id or a non-empty ip string are dropped here and so disappear
        // from the file at the next save.
        if (!id || !is_non_empty_text(ip)) continue;
        SubnetworkModel record;
        record.id = *id;
        record.ip = normalize_subnet_text(ip.get<std::string>());
        // enable defaults to true when absent or not a boolean.
        record.enable = bool_value_or(member(entry, "enable"), true);
        const Json& password = member(entry, "password");
        if (password.is_string()) record.password = password.get<std::string>();
        subnetworks.push_back(std::move(record));
    }
}

Json SubnetworksConfig::to_dict() const {
    if (not_an_array_) return Json{{"subnetworks", *not_an_array_}};
    Json list = Json::array();
    for (const auto& s : subnetworks) list.push_back(s.to_dict());
    return Json{{"subnetworks", std::move(list)}};
}

std::vector<std::string> SubnetworksConfig::validate(bool auto_mode) {
    // Only a kept non-array value is reported. Automatic mode drops it so the next save writes an
    // empty list, yet it is still reported this once.
    if (!not_an_array_) return {};
    if (auto_mode) not_an_array_.reset();
    return {"subnetworks"};
}

std::int64_t SubnetworksConfig::get_next_subnetwork_id() const { return next_id(subnetworks); }

SubnetworkModel SubnetworksConfig::add_subnetwork(bool enable, const std::string& ip,
                                                  std::optional<std::string> password) {
    // Adding a record replaces any kept non-array value with a real list.
    not_an_array_.reset();
    // New records get one more than the highest id. With ids 1, 2, 3, removing 3 makes the next id
    // 3 again.
    SubnetworkModel record{get_next_subnetwork_id(), ip, enable, std::move(password)};
    subnetworks.push_back(record);
    return record;
}

std::optional<SubnetworkModel> SubnetworksConfig::update_subnetwork(std::int64_t id, std::optional<bool> enable,
                                                                    std::optional<std::string> ip,
                                                                    std::optional<std::optional<std::string>> password) {
    SubnetworkModel* record = find_by_id(subnetworks, id);
    if (record == nullptr) return std::nullopt;
    if (enable) record->enable = *enable;
    if (ip) record->ip = *ip;
    // The outer optional means "change or not"; an engaged outer holding an empty inner clears the
    // password.
    if (password) record->password = *password;
    return *record;
}

std::optional<SubnetworkModel> SubnetworksConfig::get_subnetwork_by_id(std::int64_t id) const {
    for (const auto& s : subnetworks)
        if (s.id == id) return s;
    return std::nullopt;
}

bool SubnetworksConfig::remove_subnetwork(std::int64_t id) { return remove_by_id(subnetworks, id); }

// ---- worker-loop tuning ----------------------------------------------------------------

namespace {

enum class TuningKind { BOOLEAN, INTEGER };

// One setting of a tuning section. Values are kept as integers here so that the tables can
// be constant; a boolean setting turns them into true/false.
template <typename Section>
struct TuningSetting {
    const char* name;  // the member name in the file and in validate's report
    TuningKind kind;
    std::int64_t default_value;  // a fresh section's value, kept when the file lacks the setting
    std::int64_t fill;           // automatic mode's value for one of the wrong type
    Json Section::*field;

    // Tables hold booleans as 0 or 1. For example, monitoring's enable fill of true is stored as 1
    // and turned back into true here.
    Json as_json(std::int64_t value) const { return kind == TuningKind::BOOLEAN ? Json(value != 0) : Json(value); }
    bool fits(const Json& value) const {
        return kind == TuningKind::BOOLEAN ? is_config_boolean(value) : is_config_integer(value);
    }
};

// A tuning section's name and its settings in file order (the order of to_list and of the
// report).
template <typename Section>
struct TuningTable {
    const char* section_name;
    std::array<TuningSetting<Section>, 6> settings;

    void set_defaults(Section& target) const {
        for (const auto& s : settings) target.*s.field = s.as_json(s.default_value);
    }

    // Each array element may carry any subset of the settings, and later elements override earlier
    // ones. A setting absent from every element keeps its current value. A non-array leaves the
    // whole section untouched.
    void load(Section& target, const Json& found) const {
        if (!found.is_array()) return;
        for (const auto& element : found) {
            for (const auto& s : settings)
                if (has_member(element, s.name)) target.*s.field = element.at(s.name);
        }
    }

    // Writes one single-member object per setting in table order, the same shape load reads back.
    Json to_list(const Section& source) const {
        Json list = Json::array();
        for (const auto& s : settings) list.push_back(Json{{s.name, source.*s.field}});
        return list;
    }

    // Reports each setting of the wrong type as "section.name", such as
    // "monitoring_miners.enable". In automatic mode it replaces that value with fill. Integer
    // settings also accept booleans, so true in an interval passes unreported.
    std::vector<std::string> validate(Section& target, bool auto_mode) const {
        std::vector<std::string> reported;
        for (const auto& s : settings) {
            Json& value = target.*s.field;
            if (s.fits(value)) continue;
            reported.push_back(std::string(section_name) + "." + s.name);
            if (auto_mode) value = s.as_json(s.fill);
        }
        return reported;
    }
};

constexpr auto BOOLEAN = TuningKind::BOOLEAN;
constexpr auto INTEGER = TuningKind::INTEGER;

using Scheduler = SchedulerManagementConfig;
// Every scheduler setting has the same default and fill.
constexpr TuningTable<Scheduler> SCHEDULER_TUNING{
    "scheduler_management",
    {{
        {"enable", BOOLEAN, false, false, &Scheduler::enabled},
        {"main_loop_interval_seconds", INTEGER, 20, 20, &Scheduler::main_loop_interval_seconds},
        {"max_concurrent_tasks", INTEGER, 10, 10, &Scheduler::max_concurrent_tasks},
        {"miner_ping_timeout_seconds", INTEGER, 5, 5, &Scheduler::miner_ping_timeout_seconds},
        {"miner_data_retrieve_timeout_seconds", INTEGER, 15, 15, &Scheduler::miner_data_retrieve_timeout_seconds},
        {"auto_reboot_miner_on_failure", BOOLEAN, false, false, &Scheduler::auto_reboot_miner_on_failure},
    }},
};

using Monitoring = MonitoringMinersConfig;
// Four settings have a fill that differs from the default. A wrong-typed enable becomes true,
// although a fresh section starts false. The interval, concurrency and polling count get 20, 10
// and 6 instead of 15, 15 and 5.
constexpr TuningTable<Monitoring> MONITORING_TUNING{
    "monitoring_miners",
    {{
        {"enable", BOOLEAN, false, true, &Monitoring::enabled},
        {"main_loop_interval_seconds", INTEGER, 15, 20, &Monitoring::main_loop_interval_seconds},
        {"max_concurrent_tasks", INTEGER, 15, 10, &Monitoring::max_concurrent_tasks},
        {"miner_ping_timeout_seconds", INTEGER, 5, 5, &Monitoring::miner_ping_timeout_seconds},
        {"miner_data_retrieve_timeout_seconds", INTEGER, 15, 15, &Monitoring::miner_data_retrieve_timeout_seconds},
        {"count_polling_attempts", INTEGER, 5, 6, &Monitoring::count_polling_attempts},
    }},
};

}  // namespace

// Setters store typed values, so a value set through them always passes validate.
void LoopTuningConfig::set_enabled(bool value) { enabled = value; }
void LoopTuningConfig::set_main_loop_interval_seconds(std::int64_t value) { main_loop_interval_seconds = value; }
void LoopTuningConfig::set_max_concurrent_tasks(std::int64_t value) { max_concurrent_tasks = value; }
void LoopTuningConfig::set_miner_ping_timeout_seconds(std::int64_t value) { miner_ping_timeout_seconds = value; }
void LoopTuningConfig::set_miner_data_retrieve_timeout_seconds(std::int64_t value) {
    miner_data_retrieve_timeout_seconds = value;
}

// The constructor installs the table defaults; reset_sections relies on this when it assigns a
// fresh section.
SchedulerManagementConfig::SchedulerManagementConfig() { SCHEDULER_TUNING.set_defaults(*this); }
void SchedulerManagementConfig::load(const Json& section) { SCHEDULER_TUNING.load(*this, section); }
Json SchedulerManagementConfig::to_list() const { return SCHEDULER_TUNING.to_list(*this); }
std::vector<std::string> SchedulerManagementConfig::validate(bool auto_mode) {
    return SCHEDULER_TUNING.validate(*this, auto_mode);
}
void SchedulerManagementConfig::set_auto_reboot_miner_on_failure(bool value) { auto_reboot_miner_on_failure = value; }

MonitoringMinersConfig::MonitoringMinersConfig() { MONITORING_TUNING.set_defaults(*this); }
void MonitoringMinersConfig::load(const Json& section) { MONITORING_TUNING.load(*this, section); }
Json MonitoringMinersConfig::to_list() const { return MONITORING_TUNING.to_list(*this); }
std::vector<std::string> MonitoringMinersConfig::validate(bool auto_mode) {
    return MONITORING_TUNING.validate(*this, auto_mode);
}
void MonitoringMinersConfig::set_count_polling_attempts(std::int64_t value) { count_polling_attempts = value; }

// ---- electricity meters ----------------------------------------------------------------

void ElmetersConfig::load(const Json& section) {
    // A non-array section leaves both settings as they were. As in the tuning sections, keys may
    // be spread over elements and the last one wins.
    if (!section.is_array()) return;
    for (const auto& element : section) {
        if (has_member(element, "enable")) enable = element.at("enable");
        if (has_member(element, "elmeters_topics")) topics = element.at("elmeters_topics");
    }
}

Json ElmetersConfig::to_list() const {
    return Json::array({Json{{"enable", enable}}, Json{{"elmeters_topics", topics}}});
}

std::vector<std::string> ElmetersConfig::validate(bool auto_mode) {
    std::vector<std::string> reported;
    // Only a null enable is reported, and a present value of any other type passes. topics must be
    // an array.
    if (enable.is_null()) {
        reported.emplace_back("elmeters.enable");
        if (auto_mode) enable = true;
    }
    if (!topics.is_array()) {
        reported.emplace_back("elmeters.elmeters_topics");
        if (auto_mode) topics = Json::array();
    }
    return reported;
}

bool ElmetersConfig::add_elmeter(std::int64_t elmeter_id, bool enable_meter, const std::string& topic,
                                 std::int64_t transformation_ratio) {
    // Refuses to add to a non-array topics value instead of replacing it, and puts the value's
    // type name into the message.
    if (!topics.is_array())
        throw std::runtime_error(std::string("Ошибка создания счетчика: список счетчиков имеет тип ") +
                                 topics.type_name());
    // The caller supplies the id. find_meter, and therefore update and delete, act on the first
    // entry with a matching id.
    topics.push_back(Json{{"id", elmeter_id},
                          {"enable", enable_meter},
                          {"topic", topic},
                          {"transformation_ratio", transformation_ratio}});
    return true;
}

namespace {

Json* find_meter(Json& topics, std::int64_t id) {
    if (!topics.is_array()) return nullptr;
    for (auto& entry : topics)
        if (record_id(member(entry, "id")) == id) return &entry;
    return nullptr;
}

}  // namespace

std::optional<Json> ElmetersConfig::update_elmeter(std::int64_t id, std::optional<bool> enable_meter,
                                                   std::optional<std::string> topic,
                                                   std::optional<std::int64_t> transformation_ratio) {
    Json* entry = find_meter(topics, id);
    if (entry == nullptr) return std::nullopt;
    if (enable_meter) (*entry)["enable"] = *enable_meter;
    if (topic) (*entry)["topic"] = *topic;
    if (transformation_ratio) (*entry)["transformation_ratio"] = *transformation_ratio;
    return *entry;
}

bool ElmetersConfig::delete_elmeter(std::int64_t id) {
    Json* entry = find_meter(topics, id);
    if (entry == nullptr) return false;
    // Erases by matching the address that find_meter returned, because that lookup yields an
    // element, not an index.
    for (auto it = topics.begin(); it != topics.end(); ++it) {
        if (&*it == entry) {
            topics.erase(it);
            return true;
        }
    }
    return false;
}

// ---- sensors ---------------------------------------------------------------------------

namespace {

// Compares against the JSON strings "C" and "F". Any other type, or a lower-case "c", fails.
bool is_unit(const Json& value) { return value == "C" || value == "F"; }
bool is_unit(const std::string& value) { return value == "C" || value == "F"; }

}  // namespace

Json TemperatureSensorModel::to_dict() const {
    return Json{{"id", id}, {"name", name}, {"topic", topic}, {"enable", enable}, {"unit", unit}};
}

void TemperatureSensorsConfig::load(const Json& section) {
    sensors.clear();
    not_an_array_.reset();
    if (!section.is_array()) {
        not_an_array_ = section;
        return;
    }
    for (const auto& entry : section) {
        auto id = record_id(member(entry, "id"));
        const Json& name = member(entry, "name");
        const Json& topic = member(entry, "topic");
        const Json& unit = member(entry, "unit");
        // An entry is kept only with an integer id, non-empty name and topic strings, and a unit
        // of exactly "C" or "F". Others are dropped at load.
        if (!id || !is_non_empty_text(name) || !is_non_empty_text(topic) || !is_unit(unit)) continue;
        sensors.push_back({*id, name.get<std::string>(), topic.get<std::string>(),
                           bool_value_or(member(entry, "enable"), true), unit.get<std::string>()});
    }
}

Json TemperatureSensorsConfig::to_dict() const {
    if (not_an_array_) return Json{{"temperature_sensors", *not_an_array_}};
    Json list = Json::array();
    for (const auto& s : sensors) list.push_back(s.to_dict());
    return Json{{"temperature_sensors", std::move(list)}};
}

std::vector<std::string> TemperatureSensorsConfig::validate(bool auto_mode) {
    if (!not_an_array_) return {};
    if (auto_mode) not_an_array_.reset();
    // Reported under the name "sensors", the same name the humidity section uses.
    return {"sensors"};
}

std::int64_t TemperatureSensorsConfig::get_next_sensor_id() const { return next_id(sensors); }

TemperatureSensorModel TemperatureSensorsConfig::add_sensor(const std::string& name, const std::string& topic,
                                                            const std::string& unit, bool enable) {
    not_an_array_.reset();
    // Takes the unit as given, without the "C"/"F" check that load and update apply.
    TemperatureSensorModel record{get_next_sensor_id(), name, topic, enable, unit};
    sensors.push_back(record);
    return record;
}

std::optional<TemperatureSensorModel> TemperatureSensorsConfig::update_sensor(std::int64_t id,
                                                                              std::optional<std::string> name,
                                                                              std::optional<std::string> topic,
                                                                              std::optional<std::string> unit,
                                                                              std::optional<bool> enable) {
    TemperatureSensorModel* record = find_by_id(sensors, id);
    if (record == nullptr) return std::nullopt;
    if (name) record->name = *name;
    if (topic) record->topic = *topic;
    // An invalid unit is ignored without any error, while the other requested fields still change.
    if (unit && is_unit(*unit)) record->unit = *unit;
    if (enable) record->enable = *enable;
    return *record;
}

bool TemperatureSensorsConfig::remove_sensor(std::int64_t id) { return remove_by_id(sensors, id); }

std::optional<TemperatureSensorModel> TemperatureSensorsConfig::get_sensor_by_id(std::int64_t id) const {
    for (const auto& s : sensors)
        if (s.id == id) return s;
    return std::nullopt;
}

Json HumiditySensorModel::to_dict() const {
    return Json{{"id", id}, {"name", name}, {"topic", topic}, {"enable", enable}};
}

void HumiditySensorsConfig::load(const Json& section) {
    sensors.clear();
    not_an_array_.reset();
    if (!section.is_array()) {
        not_an_array_ = section;
        return;
    }
    for (const auto& entry : section) {
        auto id = record_id(member(entry, "id"));
        const Json& name = member(entry, "name");
        const Json& topic = member(entry, "topic");
        // The same rules as temperature sensors, without the unit.
        if (!id || !is_non_empty_text(name) || !is_non_empty_text(topic)) continue;
        sensors.push_back({*id, name.get<std::string>(), topic.get<std::string>(),
                           bool_value_or(member(entry, "enable"), true)});
    }
}

Json HumiditySensorsConfig::to_dict() const {
    if (not_an_array_) return Json{{"humidity_sensors", *not_an_array_}};
    Json list = Json::array();
    for (const auto& s : sensors) list.push_back(s.to_dict());
    return Json{{"humidity_sensors", std::move(list)}};
}

std::vector<std::string> HumiditySensorsConfig::validate(bool auto_mode) {
    if (!not_an_array_) return {};
    // Automatic mode drops the kept non-array value, so the next save writes an empty list.
    if (auto_mode) not_an_array_.reset();
    return {"sensors"};
}

std::int64_t HumiditySensorsConfig::get_next_sensor_id() const { return next_id(sensors); }

HumiditySensorModel HumiditySensorsConfig::add_sensor(const std::string& name, const std::string& topic, bool enable) {
    not_an_array_.reset();
    // Takes one more than the highest id, or 1 when there are no sensors.
    HumiditySensorModel record{get_next_sensor_id(), name, topic, enable};
    sensors.push_back(record);
    return record;
}

std::optional<HumiditySensorModel> HumiditySensorsConfig::update_sensor(std::int64_t id, std::optional<std::string> name,
                                                                        std::optional<std::string> topic,
                                                                        std::optional<bool> enable) {
    HumiditySensorModel* record = find_by_id(sensors, id);
    if (record == nullptr) return std::nullopt;
    if (name) record->name = *name;
    if (topic) record->topic = *topic;
    if (enable) record->enable = *enable;
    return *record;
}

bool HumiditySensorsConfig::remove_sensor(std::int64_t id) { return remove_by_id(sensors, id); }

std::optional<HumiditySensorModel> HumiditySensorsConfig::get_sensor_by_id(std::int64_t id) const {
    for (const auto& s : sensors)
        if (s.id == id) return s;
    return std::nullopt;
}

}  // namespace kelvan::config
