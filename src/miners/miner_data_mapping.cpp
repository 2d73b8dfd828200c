/*
 * Turns a miner_client reading into the models record. Most fields are copied one by one, with
 * narrower integers widened to int64 and empty strings turned into null. Pool readings are filled
 * in from the reading's configured pools, matched by user name, and the config section is mapped
 * from the same flattened pool list. preliminary_status then grades a finished record from its
 * errors, its hashrate percentage and its sleep state.
 */
#include "miners/miner_data_mapping.hpp"

#include <stdexcept>

namespace kelvan::miners {
namespace {

namespace mc = miner_client;
using models::MinerDataModel;

std::optional<std::string> text_or_null(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Converts any optional integer into optional<int64_t>, keeping an absent value absent.
template <class T>
std::optional<std::int64_t> widen(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// Every pool of every configured group, groups in order and pools in order within a group.
std::vector<const mc::PoolConfig*> configured_pools(const mc::MinerReading& reading) {
    std::vector<const mc::PoolConfig*> pools;
    // Without a config there are no configured pools, so map_pool finds no match and map_config is
    // never called.
    if (!reading.config) return pools;
    for (const auto& group : reading.config->pool_groups)
        for (const auto& pool : group.pools) pools.push_back(&pool);
    return pools;
}

models::PoolData map_pool(const mc::PoolReading& entry, const std::vector<const mc::PoolConfig*>& configured) {
    const mc::PoolConfig* match = nullptr;
    // Pools are matched by user only, and the first match in group order wins; an entry without a
    // user never borrows from the configuration.
    if (entry.user) {
        for (const auto* pool : configured) {
            if (pool->user == *entry.user) {
                match = pool;
                break;
            }
        }
    }
    models::PoolData out;
    // The reading's own password or URL wins when it is non-empty, and the configured one fills
    // the gap. A configured URL that is empty leaves url unset.
    if (has_text(entry.password))
        out.password = entry.password;
    else if (match)
        out.password = match->password;
    if (has_text(entry.url))
        out.url = entry.url;
    else if (match && !match->url.empty())
        out.url = match->url;
    out.accepted = entry.accepted;
    out.rejected = entry.rejected;
    out.get_failures = entry.get_failures;
    out.remote_failures = entry.remote_failures;
    out.active = entry.active;
    out.alive = entry.alive;
    out.index = entry.index;
    out.user = entry.user;
    out.pool_rejected_percent = entry.pool_rejected_percent;
    out.pool_stale_percent = entry.pool_stale_percent;
    return out;
}

models::ConfigData map_config(const mc::MinerConfig& config, const std::vector<const mc::PoolConfig*>& configured) {
    // If either mode is missing, map_config throws std::invalid_argument, which propagates out of
    // map_miner_reading and fails the whole reading.
    if (config.fan_mode.mode.empty()) throw std::invalid_argument("В конфигурации майнера нет режима вентиляторов");
    if (config.mining_mode.empty()) throw std::invalid_argument("В конфигурации майнера нет режима майнинга");
    models::ConfigData out;
    out.fan_mode = config.fan_mode.mode;
    out.fan_minimum_fans = widen(config.fan_mode.minimum_fans);
    // A minimum of 0 means the mode has no minimum of its own; a fixed speed stands in for it.
    if (config.fan_mode.minimum_speed && *config.fan_mode.minimum_speed != 0)
        out.fan_minimum_speed = *config.fan_mode.minimum_speed;
    else
        out.fan_minimum_speed = widen(config.fan_mode.speed);
    out.temperature_target = widen(config.temperature.target);
    out.temperature_hot = widen(config.temperature.hot);
    out.temperature_danger = widen(config.temperature.danger);
    out.mining_mode = config.mining_mode;
    // Pool URLs are flattened across groups in order, with duplicates kept.
    for (const auto* pool : configured) out.pools.push_back(pool->url);
    return out;
}

}  // namespace

MinerDataModel map_miner_reading(const mc::MinerReading& reading) {
    MinerDataModel r;
    const auto& id = reading.identity;
    r.ip = id.ip;
    r.device_info.make = text_or_null(id.make);
    r.device_info.model = text_or_null(id.model);
    r.device_info.firmware = text_or_null(id.firmware_name);
    r.device_info.algo = reading.algo;

    r.mac = reading.mac;
    // Versions read from the miner take precedence over those found during identification.
    r.api_ver = reading.api_ver ? reading.api_ver : id.api_version;
    r.fw_ver = reading.fw_ver ? reading.fw_ver : id.firmware_version;
    r.hostname = reading.hostname;
    r.expected_hashrate = reading.expected_hashrate;
    r.expected_hashboards = widen(reading.expected_hashboards);
    r.expected_chips = widen(reading.expected_chips);
    r.expected_fans = widen(reading.expected_fans);
    r.env_temp = widen(reading.env_temp);
    r.wattage = widen(reading.wattage);
    r.voltage = reading.voltage;
    r.fan_psu = reading.fan_psu;
    r.fault_light = reading.fault_light;
    // Only the message is carried over; the other two fields of ErrorData stay null.
    for (const auto& e : reading.errors) r.errors.push_back(models::ErrorData{e.message, std::nullopt, std::nullopt});
    r.is_mining = reading.is_mining;
    r.is_sleep = reading.is_sleep;
    r.uptime = widen(reading.uptime);
    r.hashrate = reading.hashrate;
    r.wattage_limit = widen(reading.wattage_limit);
    r.total_chips = widen(reading.total_chips);
    r.nominal = reading.nominal;
    r.percent_expected_chips = reading.percent_expected_chips;
    r.percent_expected_hashrate = reading.percent_expected_hashrate;
    r.percent_expected_wattage = reading.percent_expected_wattage;
    r.temperature_avg = widen(reading.temperature_avg);
    r.efficiency = reading.efficiency;
    r.datetime = text_or_null(reading.datetime);
    r.timestamp = reading.timestamp;

    for (const auto& fan : reading.fans) r.fans.push_back(models::FanData{widen(fan.speed), widen(fan.max_speed)});
    for (const auto& b : reading.hashboards) {
        models::HashboardData board;
        board.slot = b.slot;
        board.hashrate = b.hashrate;
        board.temp = widen(b.temp);
        board.chip_temp = widen(b.chip_temp);
        board.chips = widen(b.chips);
        board.expected_chips = b.expected_chips;
        board.serial_number = b.serial_number;
        board.missing = b.missing;
        board.tuned = b.tuned;
        board.active = b.active;
        board.voltage = b.voltage;
        r.hashboards.push_back(std::move(board));
    }
    const auto configured = configured_pools(reading);
    for (const auto& entry : reading.pools) r.pools.push_back(map_pool(entry, configured));
    // config stays null when the reading carries none.
    if (reading.config) r.config = map_config(*reading.config, configured);
    return r;
}

models::MinerStatus preliminary_status(const MinerDataModel& record) {
    const bool asleep = record.is_sleep.value_or(false);
    // The order of checks sets the precedence: any error gives ERROR, whatever the hashrate or
    // sleep state.
    if (!record.errors.empty()) return models::MinerStatus::ERROR;
    // A missing percentage skips this check, and a sleeping miner is never warned about low
    // hashrate; e.g. 75 % with is_sleep true and is_mining false yields SLEEP.
    if (record.percent_expected_hashrate && *record.percent_expected_hashrate < 80.0 && !asleep)
        return models::MinerStatus::WARNING;
    // An unknown is_mining counts as not mining here, so a sleeping miner with no mining flag is
    // SLEEP, while one that is asleep yet mining falls through to STABLE.
    if (asleep && !record.is_mining.value_or(false)) return models::MinerStatus::SLEEP;
    return models::MinerStatus::STABLE;
}

}  // namespace kelvan::miners
