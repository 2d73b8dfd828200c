#pragma once
// Pure translation of miner replies into the library's records: no I/O, no throwing on
// bad input except MinerError(protocol) where a reply is unusable as a whole. Kept apart
// from the transport so tests and fuzzers can feed replies directly.
#include <optional>
#include <string>
#include <string_view>

#include "miner_client/json_util.hpp"
#include "miner_client/miner_client.hpp"

namespace kelvan::miner_client {

// What the 4028 `version` reply says about the miner. Nothing when it is no CGMiner reply.
struct RpcFingerprint {
    Firmware firmware = Firmware::generic;
    std::string make;
    std::string model;
    std::string firmware_name;
    std::optional<std::string> firmware_version;
    std::optional<std::string> api_version;
    bool suffixed_model = false;  // Type carried a " (...)" suffix: maybe a white-label VNish
};
std::optional<RpcFingerprint> fingerprint_version(const json& version_reply);

// The STATUS letter of a CGMiner reply ("S", "E", ...), from either envelope form.
std::optional<std::string> rpc_status(const json& reply);
// Text of the first STATUS entry's Msg.
std::string rpc_message(const json& reply);

// Section replies of a joined "a+b" command, or of single commands. Returns the reply of
// `command` inside a joined reply (array or object form); nullptr when absent.
const json* joined_part(const json& joined, std::string_view command);

// Stock/generic CGMiner readings: fills hashrate, uptime, boards, fans, pools.
void apply_rpc_summary(const json& summary_reply, MinerReading& r);
void apply_rpc_stats(const json& stats_reply, MinerReading& r);
void apply_rpc_pools(const json& pools_reply, MinerReading& r);

// Stock web interface.
void apply_system_info(const json& info, MinerReading& r);
// get_miner_conf.cgi → config, sleep state.
void apply_miner_conf(const json& conf, MinerReading& r);
// summary.cgi (new API) → reported faults.
void apply_web_summary(const json& summary, MinerReading& r);
// stats.cgi (new API) → power.
void apply_web_stats(const json& stats, MinerReading& r);
// Work mode of get_miner_conf.cgi ("bitmain-work-mode", string or number); nothing if absent.
std::optional<int> stock_work_mode(const json& conf);

// VNish /api/v1.
void apply_vnish_info(const json& info, MinerReading& r);
void apply_vnish_status(const json& status, MinerReading& r);
void apply_vnish_summary(const json& summary, MinerReading& r);
void apply_vnish_chains(const json& chains, MinerReading& r);
// "0:06", "10 days, 18:00", "1 day, 2:03:04" → seconds.
std::optional<long long> parse_uptime_text(std::string_view text);

// Expected board and chip counts of well-known models (upper-cased name without firmware
// suffix, e.g. "ANTMINER S19 PRO"); nothing for a model we do not know.
struct ModelShape {
    int boards;
    int chips_per_board;
    int fans;
};
std::optional<ModelShape> model_shape(std::string_view model);

// Derived totals (percentages, averages, efficiency) once all parts are applied.
void finish_reading(MinerReading& r);

}  // namespace kelvan::miner_client
