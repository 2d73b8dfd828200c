#pragma once
// One simulated miner: its live state and the replies of its RPC and web interfaces.
// No I/O here; the servers feed requests in and write the replies out. Single-threaded:
// the simulator runs everything on one io_context thread.
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario.hpp"

namespace kelvan::minersim {

struct HttpIn {
    std::string method;
    std::string target;
    std::string body;
    std::string authorization;
};

struct HttpOut {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

class SimMiner {
public:
    using Clock = std::chrono::steady_clock;

    SimMiner(MinerScenario entry, std::function<void()> on_change);

    const MinerScenario& entry() const { return entry_; }
    // True while the miner "reboots": both channels accept but never answer.
    bool silent() const { return Clock::now() < silent_until_; }

    // The complete 4028 reply to one request (NUL-terminated unless configured otherwise).
    std::string rpc_reply(std::string_view request);
    HttpOut web(const HttpIn& in);

    nlohmann::json state_json() const;

private:
    nlohmann::ordered_json status(const char* letter, int code, const std::string& msg) const;
    nlohmann::ordered_json rpc_section(const std::string& command) const;
    HttpOut web_stock(const HttpIn& in);
    HttpOut web_vnish(const HttpIn& in);
    HttpOut challenge(bool stale);
    void reboot();
    long long uptime() const;
    double board_rate(std::size_t i) const;  // GH/s delivered now
    double total_rate() const;
    int watts() const;
    bool sleeping() const;
    std::string description() const;
    std::string fresh_token();

    MinerScenario entry_;
    std::function<void()> on_change_;
    int work_mode_ = 0;             // stock: 0 normal, 1 sleep, 2 high, 3 low
    std::string vnish_state_ = "mining";
    bool led_ = false;
    int reboots_ = 0;
    Clock::time_point started_;
    Clock::time_point silent_until_{};
    std::deque<std::string> nonces_;  // digest nonces handed out (bounded)
    std::deque<std::string> tokens_;  // VNish tokens handed out (bounded)
    unsigned long long counter_ = 0;
};

}  // namespace kelvan::minersim
