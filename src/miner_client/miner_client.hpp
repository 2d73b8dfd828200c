#pragma once
// Our miner client library: talks to one ASIC miner at a loopback-or-farm address over
// the miner's own protocols (the CGMiner-compatible JSON API on TCP 4028, the Antminer
// stock web interface with HTTP digest authentication, the VNish HTTP API).
//
// Contract for callers:
// - Every operation is a coroutine (`boost::asio::awaitable`) that runs on the executor of
//   the coroutine that awaits it; nothing here starts threads or keeps global state, so
//   many hundreds of miners can be driven concurrently from one thread.
// - Credentials are carried by each `Miner` object (given to `get_miner`), never by the
//   process: a miner looked up without a password uses the default of its firmware from
//   `ClientOptions`, never a password used for another miner.
// - Each call has its own time limit (the `timeout` argument, or the matching default of
//   `ClientOptions`); the limit covers the whole call, all requests included. When it
//   passes, the call fails with `ErrorKind::timeout`.
// - Failures of a call are thrown as one exception type, `MinerError`, whose `kind()`
//   says what went wrong and whose `what()` names the miner and the cause. No other
//   exception leaves the library except std::bad_alloc and operation cancellation.
// - Replies are bounded (`ClientOptions::max_response_bytes`); malformed, truncated or
//   oversized replies fail the call with `ErrorKind::protocol`.
// - Units: hashrates in GH/s, temperatures in °C, power in W, fan speeds in RPM,
//   durations in seconds.
// - A `Miner` holds no connection; it is a small value (address, firmware, password).
//   It must outlive the calls awaited on it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kelvan::miner_client {

enum class ErrorKind {
    timeout,      // no (complete) answer within the call's time limit
    refused,      // connection refused / reset / network unreachable
    auth,         // the miner rejected the credentials
    protocol,     // garbage, truncated, oversized or unexpected reply
    unsupported,  // the operation is not available for this miner's firmware
    invalid,      // bad argument (e.g. not an IPv4 address)
};

// Text of a kind, e.g. "timeout".
const char* to_string(ErrorKind kind);

class MinerError : public std::runtime_error {
public:
    MinerError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

enum class Firmware {
    stock,    // Bitmain Antminer stock firmware (RPC 4028 + digest web interface)
    vnish,    // VNish / AnthillOS firmware (RPC 4028 + /api/v1)
    generic,  // any other CGMiner-compatible miner: readings only
};

// "stock", "vnish", "generic".
const char* to_string(Firmware firmware);

struct ClientOptions {
    // Published factory defaults of the web interfaces; used when a miner is looked up
    // without a password of its own.
    std::string antminer_web_user = "root";
    std::string antminer_web_password = "root";
    std::string vnish_web_password = "admin";

    std::uint16_t rpc_port = 4028;
    std::uint16_t web_port = 80;

    std::chrono::milliseconds lookup_timeout{10000};   // whole of get_miner
    std::chrono::milliseconds read_timeout{15000};     // default of Miner::read
    std::chrono::milliseconds control_timeout{30000};  // default of every other call

    // Upper bound of one reply body (RPC or HTTP); larger replies are a protocol failure.
    std::size_t max_response_bytes = 1024 * 1024;
};

struct MinerIdentity {
    std::string ip;
    std::string make;        // "Antminer", or the make taken from the reply ("Avalon", ...)
    std::string model;       // e.g. "Antminer S19 Pro" (firmware suffixes removed)
    Firmware firmware = Firmware::generic;
    std::string firmware_name;                  // "Stock", "VNish", or the miner program name
    std::optional<std::string> firmware_version;
    std::optional<std::string> api_version;
};

struct FanReading {
    std::optional<int> speed;      // RPM
    std::optional<int> max_speed;  // RPM
};

struct BoardReading {
    int slot = 0;                        // position, from 0
    std::optional<double> hashrate;      // GH/s
    std::optional<double> expected_hashrate;
    std::optional<int> temp;             // board (PCB) temperature, highest sensor
    std::optional<int> chip_temp;        // highest chip temperature
    std::optional<int> chips;            // chips detected
    int expected_chips = 0;
    std::optional<std::string> serial_number;
    bool missing = false;
    std::optional<bool> tuned;
    std::optional<bool> active;
    std::optional<double> voltage;       // V
    std::optional<double> frequency;     // MHz
    std::optional<long long> hw_errors;
    std::optional<int> bad_chips;        // 'x' marks in the chip map
};

// One pool as the miner's pool statistics report it.
struct PoolReading {
    int index = 0;
    std::optional<std::string> url;
    std::optional<std::string> user;
    std::optional<std::string> password;
    long long accepted = 0;
    long long rejected = 0;
    long long get_failures = 0;
    long long remote_failures = 0;
    bool active = false;  // the pool in use
    bool alive = false;
    std::optional<double> pool_rejected_percent;
    std::optional<double> pool_stale_percent;
    std::optional<std::string> status;  // as reported ("Alive", "working", ...)
};

struct PoolConfig {
    std::string url;
    std::string user;
    std::string password;
};

struct PoolGroup {
    std::string name;
    std::vector<PoolConfig> pools;
};

struct FanModeConfig {
    std::string mode = "normal";           // "normal" (automatic), "manual", "immersion"
    std::optional<int> minimum_fans;
    std::optional<int> minimum_speed;      // percent
    std::optional<int> speed;              // fixed speed in percent ("manual")
};

struct TemperatureConfig {
    std::optional<int> target;
    std::optional<int> hot;
    std::optional<int> danger;
};

struct MinerConfig {
    std::vector<PoolGroup> pool_groups;
    FanModeConfig fan_mode;
    TemperatureConfig temperature;
    std::string mining_mode = "normal";  // "normal", "sleep", "high", "low"
};

// A fault that the miner itself reports.
struct ReportedError {
    std::string message;
    std::optional<std::string> code;
};

// One full reading of a miner. Items the firmware does not report stay empty.
struct MinerReading {
    MinerIdentity identity;
    std::optional<std::string> algo;          // "SHA256", "Scrypt"
    std::optional<std::string> mac;
    std::optional<std::string> hostname;
    std::optional<std::string> serial_number;
    std::optional<std::string> api_ver;
    std::optional<std::string> fw_ver;

    std::optional<double> hashrate;           // GH/s
    std::optional<double> expected_hashrate;  // GH/s
    std::optional<int> expected_hashboards;
    std::optional<int> expected_chips;
    std::optional<int> expected_fans;
    std::optional<int> total_chips;
    std::optional<double> percent_expected_chips;
    std::optional<double> percent_expected_hashrate;
    std::optional<double> percent_expected_wattage;

    std::optional<int> env_temp;
    std::optional<int> temperature_avg;
    std::optional<int> wattage;               // W
    std::optional<int> wattage_limit;         // W
    std::optional<double> voltage;
    std::optional<double> efficiency;         // J/TH
    std::optional<bool> fan_psu;
    std::optional<bool> fault_light;          // locate LED on
    std::optional<bool> is_mining;
    std::optional<bool> is_sleep;
    std::optional<bool> nominal;
    std::optional<long long> uptime;          // seconds

    std::vector<FanReading> fans;
    std::vector<BoardReading> hashboards;
    std::vector<PoolReading> pools;
    std::optional<MinerConfig> config;
    std::vector<ReportedError> errors;

    long long timestamp = 0;                  // Unix seconds of the reading
    std::string datetime;                     // the same time, ISO 8601 UTC
};

// A miner found at an address. Cheap to copy; holds no connection.
class Miner {
public:
    Miner(MinerIdentity identity, ClientOptions options, std::optional<std::string> password);

    const MinerIdentity& identity() const { return identity_; }
    const std::string& ip() const { return identity_.ip; }
    Firmware firmware() const { return identity_.firmware; }
    // True when sleep, resume, reboot and the locate LED are available.
    bool supports_control() const { return identity_.firmware != Firmware::generic; }

    // Full state. Default limit: options.read_timeout.
    boost::asio::awaitable<MinerReading> read(std::optional<std::chrono::milliseconds> timeout = {}) const;
    boost::asio::awaitable<bool> is_sleep(std::optional<std::chrono::milliseconds> timeout = {}) const;
    // Control; `unsupported` for generic CGMiner miners. Default limit: options.control_timeout.
    boost::asio::awaitable<void> stop_mining(std::optional<std::chrono::milliseconds> timeout = {}) const;
    boost::asio::awaitable<void> resume_mining(std::optional<std::chrono::milliseconds> timeout = {}) const;
    boost::asio::awaitable<void> reboot(std::optional<std::chrono::milliseconds> timeout = {}) const;
    boost::asio::awaitable<void> set_fault_light(bool on, std::optional<std::chrono::milliseconds> timeout = {}) const;
    boost::asio::awaitable<void> fault_light_on(std::optional<std::chrono::milliseconds> timeout = {}) const {
        return set_fault_light(true, timeout);
    }
    boost::asio::awaitable<void> fault_light_off(std::optional<std::chrono::milliseconds> timeout = {}) const {
        return set_fault_light(false, timeout);
    }

    // The web password this miner object logs in with (its own, or the firmware default).
    const std::string& web_password() const { return password_; }

private:
    MinerIdentity identity_;
    ClientOptions options_;
    std::string password_;  // effective password for this miner's web interface
};

// Looks up the miner at `ip` (an IPv4 address text). Returns nothing when no supported
// miner answers there (refused, silent, not a miner, garbage) within
// options.lookup_timeout. `password` (empty counts as none) is this miner's web password.
// Throws MinerError(invalid) only for an address that is not IPv4.
boost::asio::awaitable<std::optional<Miner>> get_miner(std::string ip, ClientOptions options = {},
                                                       std::optional<std::string> password = {});

// Like get_miner, but a failed look-up is thrown as MinerError with the reason of the
// last probe (for callers that want to log why nothing was found).
boost::asio::awaitable<Miner> find_miner(std::string ip, ClientOptions options = {},
                                         std::optional<std::string> password = {});

}  // namespace kelvan::miner_client
