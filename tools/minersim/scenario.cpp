#include "scenario.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

namespace kelvan::minersim {
namespace {

using nlohmann::json;

// Unknown names throw with the list of allowed ones.
FaultMode parse_fault(const std::string& s) {
    if (s.empty() || s == "none") return FaultMode::none;
    if (s == "silent") return FaultMode::silent;
    if (s == "garbage") return FaultMode::garbage;
    if (s == "truncated") return FaultMode::truncated;
    if (s == "huge") return FaultMode::huge;
    if (s == "slow") return FaultMode::slow;
    throw std::runtime_error("unknown fault mode \"" + s + "\" (none|silent|garbage|truncated|huge|slow)");
}

// Replaces every {n}, so "worker.{n}" with n = 7 gives "worker.7". Each search restarts from the
// beginning, which still ends because the inserted digits never contain the mark.
std::string replace_n(std::string text, long long n) {
    const std::string mark = "{n}";
    for (std::size_t pos; (pos = text.find(mark)) != std::string::npos;) text.replace(pos, mark.size(), std::to_string(n));
    return text;
}

// Returns def when the key is absent or null. A present value of the wrong type throws a json
// exception, which load_scenario rewraps.
template <typename T>
T value_or(const json& j, const char* key, T def) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return def;
    return it->get<T>();
}

// n is the miner's 1-based index within its entry's count range.
MinerScenario parse_one(const json& m, const std::string& ip, long long n) {
    MinerScenario s;
    s.ip = ip;
    const std::string fw = value_or<std::string>(m, "firmware", "stock");
    if (fw == "stock") s.firmware = FirmwareKind::stock;
    else if (fw == "vnish") s.firmware = FirmwareKind::vnish;
    else if (fw == "generic") s.firmware = FirmwareKind::generic;
    else throw std::runtime_error("miner " + ip + ": unknown firmware \"" + fw + "\" (stock|vnish|generic)");
    // Model, version and password defaults depend on firmware, which is why firmware is parsed
    // first.
    s.model = value_or<std::string>(m, "model", s.firmware == FirmwareKind::generic ? "Avalon 1246" : "Antminer S19 Pro");
    s.firmware_version = value_or<std::string>(
        m, "firmware_version",
        s.firmware == FirmwareKind::vnish ? "1.2.6" : (s.firmware == FirmwareKind::stock ? "FR-1.12(240101-S19)" : "4.11.1"));
    s.password = replace_n(value_or<std::string>(m, "password", s.firmware == FirmwareKind::vnish ? "admin" : "root"), n);
    s.hostname = replace_n(value_or<std::string>(m, "hostname", "Antminer"), n);
    {
        auto addr = boost::asio::ip::make_address_v4(ip).to_bytes();
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2], addr[3]);
        s.mac = replace_n(value_or<std::string>(m, "mac", mac), n);
    }
    // The default serial is SIM followed by 1000000 + n, so n = 3 gives SIM1000003.
    s.serial = replace_n(value_or<std::string>(m, "serial", "SIM" + std::to_string(1000000 + n)), n);
    s.hashrate = value_or<double>(m, "hashrate", 110000.0);
    s.chips_per_board = value_or<int>(m, "chips_per_board", 114);
    // boards is either an array of per-board settings or a plain count. An absent or null value
    // gives 3 boards.
    if (auto it = m.find("boards"); it != m.end() && it->is_array()) {
        for (const auto& b : *it) {
            BoardScenario bs;
            bs.chips = value_or<int>(b, "chips", s.chips_per_board);
            bs.temp = value_or<int>(b, "temp", 65);
            bs.chip_temp = value_or<int>(b, "chip_temp", 75);
            bs.hashrate_ratio = value_or<double>(b, "hashrate_ratio", 1.0);
            s.boards.push_back(bs);
        }
    } else {
        const int count = value_or<int>(m, "boards", 3);
        // Each generated board uses chips_per_board, 65 and 75 as its temperatures, and a hashrate
        // ratio of 1.0, matching the per-board defaults above.
        for (int i = 0; i < count; ++i) s.boards.push_back(BoardScenario{s.chips_per_board, 65, 75, 1.0});
    }
    // With no fans key, s.fans keeps whatever MinerScenario starts it with.
    if (auto it = m.find("fans"); it != m.end()) s.fans = it->get<std::vector<int>>();
    if (auto it = m.find("pools"); it != m.end()) {
        for (const auto& p : *it) {
            s.pools.push_back({value_or<std::string>(p, "url", ""), replace_n(value_or<std::string>(p, "user", ""), n),
                               value_or<std::string>(p, "pass", "")});
        }
    } else {
        // Without pools, one placeholder pool under the reserved .invalid domain is added, with a
        // worker name numbered per miner.
        s.pools.push_back({"stratum+tcp://pool.invalid:3333", replace_n("worker.{n}", n), "x"});
    }
    s.power = value_or<int>(m, "power", 3250);
    s.sleep = value_or<bool>(m, "sleep", false);
    s.led = value_or<bool>(m, "led", false);
    s.uptime = value_or<long long>(m, "uptime", 3600);
    // Fault fields are read only when a faults object exists; otherwise they keep whatever
    // MinerScenario initialises them to.
    if (auto it = m.find("faults"); it != m.end()) {
        const json& f = *it;
        s.rpc_fault = parse_fault(value_or<std::string>(f, "rpc", "none"));
        s.web_fault = parse_fault(value_or<std::string>(f, "web", "none"));
        s.slow_ms = value_or<int>(f, "slow_ms", 2000);
        s.reboot_silence_s = value_or<int>(f, "reboot_silence_s", 5);
        s.rpc_nul = value_or<bool>(f, "rpc_nul", true);
        s.rpc_missing_comma = value_or<bool>(f, "rpc_missing_comma", false);
        s.rpc_string_numbers = value_or<bool>(f, "rpc_string_numbers", false);
        s.rpc_joined = value_or<bool>(f, "rpc_joined", true);
        s.vnish_failure = value_or<std::string>(f, "vnish_failure", "");
        if (auto st = f.find("status"); st != f.end()) {
            for (const auto& item : *st) {
                s.status_items.push_back({value_or<std::string>(item, "type", "rate"),
                                          value_or<std::string>(item, "status", "e"), value_or<int>(item, "code", 0),
                                          value_or<std::string>(item, "msg", "")});
            }
        }
    }
    return s;
}

}  // namespace

bool is_loopback_v4(const std::string& ip) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v4(ip, ec);
    return !ec && (addr.to_uint() >> 24) == 127;
}

Scenario parse_scenario(const json& doc) {
    Scenario sc;
    const json* miners = nullptr;
    // Reading through a pointer lets one check catch a missing miners key, a non-array value and a
    // non-object document.
    if (doc.is_object() && doc.contains("miners") && doc["miners"].is_array()) miners = &doc["miners"];
    if (!miners) throw std::runtime_error("scenario: \"miners\" array missing");
    std::set<std::string> seen;
    for (const auto& m : *miners) {
        if (!m.is_object()) throw std::runtime_error("scenario: every miner must be an object");
        const std::string first = value_or<std::string>(m, "ip", "");
        if (!is_loopback_v4(first)) {
            throw std::runtime_error("scenario: address \"" + first + "\" is not in 127.0.0.0/8; refusing to bind it");
        }
        const long long count = value_or<long long>(m, "count", 1);
        // Each entry may expand to at most 65536 addresses.
        if (count < 1 || count > 65536) throw std::runtime_error("scenario: count must be 1..65536");
        const auto base = boost::asio::ip::make_address_v4(first).to_uint();
        for (long long n = 0; n < count; ++n) {
            const std::string ip = boost::asio::ip::address_v4(base + static_cast<unsigned>(n)).to_string();
            if (!is_loopback_v4(ip)) {
                throw std::runtime_error("scenario: range from " + first + " leaves 127.0.0.0/8; refusing to bind it");
            }
            // One set covers all entries, so overlapping ranges from different entries are
            // rejected too.
            if (!seen.insert(ip).second) throw std::runtime_error("scenario: address " + ip + " given twice");
            sc.miners.push_back(parse_one(m, ip, n + 1));
        }
    }
    return sc;
}

Scenario load_scenario(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read scenario file " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing with exceptions disabled returns a discarded value on a syntax error, which then
    // gets a message naming the file.
    json doc = json::parse(ss.str(), nullptr, false);
    if (doc.is_discarded()) throw std::runtime_error("scenario file " + path + " is not valid JSON");
    // Only json exceptions are rewrapped here; runtime_errors from parse_scenario pass through
    // unchanged.
    try {
        return parse_scenario(doc);
    } catch (const json::exception& e) {
        throw std::runtime_error("scenario file " + path + ": wrong value type: " + e.what());
    }
}

}  // namespace kelvan::minersim
