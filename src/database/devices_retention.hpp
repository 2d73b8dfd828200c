#pragma once
// The retention sweep of `stats_devices`: miner snapshots older than ten minutes are deleted
// every five minutes. Nothing in the running agent starts it.
#include <chrono>
#include <stop_token>

namespace kelvan::database {

struct DevicesRetentionOptions {
    std::chrono::seconds interval{300};
    std::chrono::seconds max_age{600};
};

// One pass in one transaction on the calling thread's connection: deletes every snapshot
// whose timestamp is at or before now - max_age. Returns the number deleted; throws the
// database's error.
int delete_old_device_snapshots(std::chrono::system_clock::time_point now, std::chrono::seconds max_age);

// Sweeps, logs each pass (logger "DevicesRetention"), closes the connection and sleeps,
// until stop is requested. A failed pass is logged and the sweep goes on.
void run_devices_retention(std::stop_token stop, DevicesRetentionOptions options = {});

}  // namespace kelvan::database
