/*
 * Saves miner snapshots into `stats_devices` and reads back the newest one for each host address
 * of the given /24 subnets. snapshot_columns flattens a record into ordered (column, value) pairs,
 * and create() turns them into one parameterised INSERT on the thread's connection.
 * get_latest_devices_data converts each subnet address to a 32-bit number with parse_ipv4, walks
 * the hosts and queries each one's text form from ipv4_text. Both public methods catch every
 * std::exception and print it, so callers see only nullopt or a shorter result.
 */
#include "database/devices_handler.hpp"

#include <arpa/inet.h>

#include <iostream>
#include <stdexcept>

#include "database/connection.hpp"
#include "database/schema.hpp"

namespace kelvan::database {

namespace {

// Maps an optional field to the stored variant: empty gives NULL, strings pass through, floating
// types widen to double and every other type becomes int64. For example, an optional<int> holding
// 5 is stored as the integer 5.
template <typename T>
DbValue opt(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, std::string>)
        return *value;
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<double>(*value);
    else
        return static_cast<std::int64_t>(*value);
}

// For integer fields kept in REAL columns: 42 is stored as 42.0, so SQLite reports the value as a
// float.
DbValue real(const std::optional<std::int64_t>& value) {
    if (!value) return nullptr;
    return static_cast<double>(*value);
}

// Names and values stay paired in one vector, so create() can build the column list and the value
// list in the same order.
std::vector<std::pair<std::string, DbValue>> snapshot_columns(const models::MinerDataModel& r) {
    std::vector<std::pair<std::string, DbValue>> c;
    c.emplace_back("ip_addr", r.ip);
    c.emplace_back("uptime", opt(r.uptime));
    c.emplace_back("mac_addr", opt(r.mac));
    c.emplace_back("model", opt(r.device_info.model));
    c.emplace_back("firmware", opt(r.device_info.firmware));
    c.emplace_back("algorithm", opt(r.device_info.algo));
    c.emplace_back("hashrate", opt(r.hashrate));
    c.emplace_back("expected_hashboards", opt(r.expected_hashboards));
    c.emplace_back("expected_chips", opt(r.expected_chips));
    c.emplace_back("expected_fans", opt(r.expected_fans));
    c.emplace_back("temperature_avg", real(r.temperature_avg));
    c.emplace_back("wattage", real(r.wattage));
    c.emplace_back("total_chips", opt(r.total_chips));
    // Always four fan entries; a miner reporting two fans gets null for fan_2_speed and
    // fan_3_speed.
    for (std::size_t i = 0; i < 4; ++i)
        c.emplace_back("fan_" + std::to_string(i) + "_speed", i < r.fans.size() ? real(r.fans[i].speed) : nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string p = "hashboard_slot_" + std::to_string(i) + "_";
        // Null when the miner reports fewer boards than the slot index, which nulls every column
        // of that slot.
        const models::HashboardData* b = i < r.hashboards.size() ? &r.hashboards[i] : nullptr;
        c.emplace_back(p + "hashrate", b ? opt(b->hashrate) : nullptr);
        c.emplace_back(p + "temp", b ? real(b->temp) : nullptr);
        c.emplace_back(p + "temp_chips", b ? real(b->chip_temp) : nullptr);
        c.emplace_back(p + "chips", b ? opt(b->chips) : nullptr);
        c.emplace_back(p + "expected_chips", b ? DbValue{b->expected_chips} : nullptr);
        c.emplace_back(p + "serial_number", b ? opt(b->serial_number) : nullptr);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string p = "config_stratum_" + std::to_string(i) + "_";
        // A slot counts as configured only when the miner has a configuration listing a pool at
        // that index. For example, two configured pools and one reported pool give slot 0 URL,
        // user and password, slot 1 only its URL, and slot 2 nothing.
        const bool configured = r.config && i < r.config->pools.size();
        const models::PoolData* pool = configured && i < r.pools.size() ? &r.pools[i] : nullptr;
        c.emplace_back(p + "url", configured ? DbValue{r.config->pools[i]} : nullptr);
        c.emplace_back(p + "username", pool ? opt(pool->user) : nullptr);
        c.emplace_back(p + "password", pool ? opt(pool->password) : nullptr);
    }
    // Share counters come from the first reported pool only; with no pools both are null.
    c.emplace_back("accepted", r.pools.empty() ? DbValue{nullptr} : DbValue{r.pools.front().accepted});
    c.emplace_back("rejected", r.pools.empty() ? DbValue{nullptr} : DbValue{r.pools.front().rejected});
    c.emplace_back("timestamp", now_timestamp());
    return c;
}

std::uint32_t parse_ipv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        throw std::invalid_argument("'" + text + "' does not appear to be an IPv4 address");
    return ntohl(address.s_addr);
}

std::string ipv4_text(std::uint32_t value) {
    // Reverses parse_ipv4: host order back to network order, then into dotted text.
    // INET_ADDRSTRLEN holds the longest IPv4 address text.
    in_addr address{htonl(value)};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

std::optional<std::int64_t> DevicesHandler::create(const models::MinerDataModel& record) {
    try {
        const auto columns = snapshot_columns(record);
        std::string names, marks;
        std::vector<DbValue> values;
        for (const auto& [name, value] : columns) {
            // Column names come from this file only; the schema check guards against drift.
            if (table_def("stats_devices").column(name) == nullptr)
                throw std::logic_error("no column " + name + " in stats_devices");
            // Every column name is wrapped in double quotes, and a "?" placeholder is added for
            // each one, so the placeholders and values stay in the same order as the names.
            names += (names.empty() ? "\"" : ", \"") + name + "\"";
            marks += marks.empty() ? "?" : ", ?";
            values.push_back(value);
        }
        const std::int64_t id =
            insert(connection(), "INSERT INTO \"stats_devices\" (" + names + ") VALUES (" + marks + ")", values);
        std::cout << "[handle_cache]: Данные майнера сохранены в базу данных. Row ID: " << id << std::endl;
        return id;
    } catch (const std::exception& e) {
        std::cout << "[handle_cache]: Ошибка при сохранении данных в базу: " << e.what() << std::endl;
        return std::nullopt;
    }
}

std::vector<Row> DevicesHandler::get_latest_devices_data(const std::vector<Subnet>& subnets) {
    std::vector<Row> out;
    try {
        SQLite::Database& db = connection();
        for (const Subnet& subnet : subnets) {
            const std::uint32_t network = parse_ipv4(subnet.ip) & 0xFFFFFF00u;
            for (std::uint32_t host = 1; host <= 254; ++host) {
                // One query per host, so each subnet costs 254 lookups. Because id grows with each
                // insert, the highest id is the newest snapshot.
                auto row = query_one(db, "SELECT * FROM \"stats_devices\" WHERE \"ip_addr\" = ? ORDER BY \"id\" DESC LIMIT 1",
                                     {ipv4_text(network | host)});
                if (!row) continue;
                Row kept;
                for (const auto& [name, value] : row->columns())
                    if (name != "id" && name != "timestamp") kept.add(name, value);
                out.push_back(std::move(kept));
            }
        }
    } catch (const std::exception& e) {
        std::cout << "[handle_cache]: Ошибка при получении данных из devices_stats: " << e.what() << std::endl;
    }
    return out;
}

}  // namespace kelvan::database
