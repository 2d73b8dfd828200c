#pragma once
// Snapshots of miners' state in `stats_devices`. The running agent keeps miner state in Redis
// and does not call these; they report on standard output with the "[handle_cache]: " prefix.
#include <cstdint>
#include <optional>
#include <vector>

#include "database/sql.hpp"
#include "database/subnetworks_repository.hpp"
#include "models/miner_data.hpp"

namespace kelvan::database {

class DevicesHandler {
public:
    DevicesHandler() = delete;

    // Stores one snapshot of record. Fans 0-3, hash boards 0-2 and pools 0-2 are taken by
    // position; absent ones leave their columns null. Pool URLs come from the miner's
    // configuration, user and password from the pool at the same position. Returns the new
    // row's id, or nullopt (after printing the reason) on failure.
    static std::optional<std::int64_t> create(const models::MinerDataModel& record);

    // For each subnet in order, its "ip" read as one IPv4 address, and each host .1 to .254 of
    // the /24 around it: the newest snapshot of that address, all columns but `id` and
    // `timestamp`. A subnet whose ip does not parse (a prefix included) ends the walk: what
    // was gathered so far is returned after printing the reason.
    static std::vector<Row> get_latest_devices_data(const std::vector<Subnet>& subnets);
};

}  // namespace kelvan::database
