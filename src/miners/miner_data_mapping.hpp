#pragma once
// Turns one reading of the miner client library into the agent's miner record, and gives
// the record its preliminary status. Pure functions, no I/O.
#include "miner_client/miner_client.hpp"
#include "models/miner_data.hpp"

namespace kelvan::miners {

// The record of `reading` with `status` unset. Throws std::invalid_argument when the
// reading's configuration lacks its fan mode or mining mode.
models::MinerDataModel map_miner_reading(const miner_client::MinerReading& reading);

// First rule that applies: reported faults -> ERROR; below 80 % of the expected hashrate
// and not asleep -> WARNING; asleep and not mining -> SLEEP; otherwise STABLE.
models::MinerStatus preliminary_status(const models::MinerDataModel& record);

}  // namespace kelvan::miners
