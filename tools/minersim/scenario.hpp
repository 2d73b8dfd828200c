#pragma once
// The scenario file of the simulator: which miners exist, on which loopback addresses,
// with which firmware, hardware, credentials and faults.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvan::minersim {

enum class FirmwareKind { stock, vnish, generic };

// How a channel (RPC or web) misbehaves.
enum class FaultMode { none, silent, garbage, truncated, huge, slow };

struct BoardScenario {
    int chips = 0;
    int temp = 65;
    int chip_temp = 75;
    double hashrate_ratio = 1.0;  // share of the board's ideal rate actually delivered
};

struct PoolScenario {
    std::string url;
    std::string user;
    std::string pass;
};

struct StatusItem {  // stock summary.cgi health item
    std::string type;
    std::string status;
    int code = 0;
    std::string msg;
};

struct MinerScenario {
    std::string ip;
    FirmwareKind firmware = FirmwareKind::stock;
    std::string model = "Antminer S19 Pro";
    std::string firmware_version;  // defaults by firmware
    std::string password;          // defaults by firmware
    std::string hostname = "Antminer";
    std::string mac;
    std::string serial;
    double hashrate = 110000.0;    // ideal total, GH/s
    std::vector<BoardScenario> boards;
    int chips_per_board = 114;
    std::vector<int> fans{6000, 6000, 6000, 6000};
    std::vector<PoolScenario> pools;
    int power = 3250;
    bool sleep = false;
    bool led = false;
    long long uptime = 3600;
    FaultMode rpc_fault = FaultMode::none;
    FaultMode web_fault = FaultMode::none;
    int slow_ms = 2000;
    int reboot_silence_s = 5;
    bool rpc_nul = true;           // end 4028 replies with a NUL byte
    bool rpc_missing_comma = false;
    bool rpc_string_numbers = false;
    bool rpc_joined = true;        // answer "a+b" joined commands
    std::vector<StatusItem> status_items;
    std::string vnish_failure;     // non-empty: VNish reports miner_state "failure"
};

struct Scenario {
    std::vector<MinerScenario> miners;
};

// Parses and validates; throws std::runtime_error with a clear text (bad JSON, unknown
// firmware or fault, an address outside 127.0.0.0/8, a duplicate address).
Scenario parse_scenario(const nlohmann::json& doc);
Scenario load_scenario(const std::string& path);

bool is_loopback_v4(const std::string& ip);

}  // namespace kelvan::minersim
