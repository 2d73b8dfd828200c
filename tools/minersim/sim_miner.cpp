/*
 * Implements SimMiner, the in-memory state of one simulated miner and the replies it gives on both
 * channels. The constructor copies the scenario entry and derives the mutable state from it: work
 * mode, vnish state, LED and start time. rpc_reply and web then read that state, and the handlers
 * that change mining state, pools or the LED, as well as reboot, call on_change_ so the owner can
 * react. Rates, power and fan readings are recomputed from the entry and sleeping() on every
 * request, so a stop shows up in the next reply. The stock path authenticates with HTTP digest
 * against a bounded nonce list, the vnish path with bearer tokens, and reboot clears both.
 */
#include "sim_miner.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include "miner_client/digest_auth.hpp"

namespace kelvan::minersim {
namespace {

using oj = nlohmann::ordered_json;
using nlohmann::json;

// Used both in the challenge header and in verification; a client's digest only checks out if the
// two realms match.
constexpr const char* REALM = "antMiner Configuration";
// Upper bounds for the nonce and token deques; beyond them the oldest entry is dropped, so a nonce
// issued more than 64 challenges ago is treated as stale.
constexpr std::size_t MAX_NONCES = 64;
constexpr std::size_t MAX_TOKENS = 64;

// Fixed two decimals, e.g. 36666.666 becomes "36666.67"; used for string-typed numbers and the
// chain_rate fields.
std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// For example, 65 gives "57-55-65-64".
std::string dashed(int a) {
    // Four sensor positions: inlet side a bit cooler than outlet side.
    return std::to_string(a - 8) + "-" + std::to_string(a - 10) + "-" + std::to_string(a) + "-" + std::to_string(a - 1);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // pos skips past the inserted text so a replacement is never rescanned, e.g. "},{" becomes
    // "}{" at every occurrence.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// Strips the query string, e.g. "/cgi-bin/stats.cgi?x=1" becomes "/cgi-bin/stats.cgi"; a target
// without '?' is returned whole.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Uses plain json, which emits keys sorted; the RPC and CGI replies use ordered_json to keep
// insertion order.
HttpOut json_out(const json& j, unsigned status = 200) {
    HttpOut out;
    out.status = status;
    out.body = j.dump();
    out.headers.emplace_back("Content-Type", "application/json");
    return out;
}

HttpOut cgi_out(const oj& j) {
    // The stock CGI scripts print a blank line before the JSON and set no content type.
    HttpOut out;
    out.body = "\n" + j.dump();
    return out;
}

}  // namespace

// A scenario sleep maps to work mode 1 or vnish state "stopped"; otherwise a non-empty
// vnish_failure starts in "failure". started_ is backdated, so uptime 3600 reads 3600 on the first
// request.
SimMiner::SimMiner(MinerScenario entry, std::function<void()> on_change)
    : entry_(std::move(entry)), on_change_(std::move(on_change)) {
    work_mode_ = entry_.sleep ? 1 : 0;
    vnish_state_ = entry_.sleep ? "stopped" : (entry_.vnish_failure.empty() ? "mining" : "failure");
    led_ = entry_.led;
    started_ = Clock::now() - std::chrono::seconds(entry_.uptime);
}

// Only the vnish state "stopped" counts as sleeping for that kind, so a "failure" miner still
// reports full hash rate; every other kind uses work mode 1.
bool SimMiner::sleeping() const {
    if (entry_.firmware == FirmwareKind::vnish) return vnish_state_ == "stopped";
    return work_mode_ == 1;
}

long long SimMiner::uptime() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    // Clamped because reboot moves started_ to the end of the silence window, so uptime reads 0
    // until that moment passes.
    return std::max<long long>(secs, 0);
}

double SimMiner::board_rate(std::size_t i) const {
    // Precondition: i < boards.size(). Sleeping, having no boards, or a board with no chips all
    // give 0.
    if (sleeping() || entry_.boards.empty()) return 0.0;
    const auto& b = entry_.boards[i];
    if (b.chips <= 0) return 0.0;
    // With hashrate 110000, 3 boards and ratio 1.0, a board with 114 of 114 chips gives 36666.67
    // GH/s and one with 57 chips gives 18333.33. Extra chips are capped at the full share, and
    // max(1, …) avoids a division by zero.
    return entry_.hashrate / static_cast<double>(entry_.boards.size()) * b.hashrate_ratio *
           std::min(1.0, static_cast<double>(b.chips) / std::max(1, entry_.chips_per_board));
}

double SimMiner::total_rate() const {
    double sum = 0;
    for (std::size_t i = 0; i < entry_.boards.size(); ++i) sum += board_rate(i);
    return sum;
}

// A sleeping miner draws a fixed 25 W instead of the scenario power.
int SimMiner::watts() const { return sleeping() ? 25 : entry_.power; }

std::string SimMiner::description() const {
    return entry_.firmware == FirmwareKind::generic ? "cgminer 4.11.1" : "bmminer 1.0.0";
}

// The one-element STATUS array carried by every RPC reply; When is the current wall-clock time in
// seconds.
oj SimMiner::status(const char* letter, int code, const std::string& msg) const {
    return oj::array({oj{{"STATUS", letter},
                         {"When", static_cast<long long>(std::time(nullptr))},
                         {"Code", code},
                         {"Msg", msg},
                         {"Description", description()}}});
}

// Builds the reply to one command, always with id 1. The stock kind accepts only the five listed
// commands and answers anything else with code 45. Other kinds reach the dispatch below, where
// unknown names get code 14.
oj SimMiner::rpc_section(const std::string& command) const {
    const bool stock = entry_.firmware == FirmwareKind::stock;
    const bool generic = entry_.firmware == FirmwareKind::generic;
    static const std::vector<std::string> stock_group{"stats", "pools", "devs", "summary", "version"};
    if (stock && std::find(stock_group.begin(), stock_group.end(), command) == stock_group.end()) {
        return oj{{"STATUS", status("E", 45, "Access denied to '" + command + "' command")}, {"id", 1}};
    }
    const std::string type = entry_.firmware == FirmwareKind::vnish
                                 ? entry_.model + " (Vnish " + entry_.firmware_version + ")"
                                 : entry_.model;
    // With rpc_string_numbers only the 5-second rate fields become strings such as "36666.67"; the
    // average fields stay numeric.
    auto number = [&](double v) -> oj {
        if (entry_.rpc_string_numbers) return two_decimals(v);
        return v;
    };
    oj reply;
    if (command == "version") {
        oj v;
        if (generic) {
            v = {{"CGMiner", entry_.firmware_version}, {"API", "3.7"}, {"PROD", entry_.model}, {"Type", type}};
        } else {
            v = {{"BMMiner", "1.0.0"}, {"API", "3.1"}, {"Miner", "49.0.1.3"},
                 {"CompileTime", "Mon Jan  1 10:00:00 CST 2024"}, {"Type", type}};
        }
        reply = {{"STATUS", status("S", 22, generic ? "CGMiner versions" : "BMMiner versions")},
                 {"VERSION", oj::array({v})}};
    } else if (command == "summary") {
        const double rate = total_rate();
        oj s = {{"Elapsed", uptime()}};
        if (generic) {
            // The generic kind reports MH/s, so 110000 GH/s appears as 110000000.
            s["MHS 5s"] = number(rate * 1000.0);
            s["MHS av"] = rate * 1000.0;
        } else {
            s["GHS 5s"] = number(rate);
            s["GHS av"] = rate;
            s["GHS 30m"] = rate;
        }
        s["Found Blocks"] = 0;
        s["Accepted"] = 4000;
        s["Rejected"] = 10;
        s["Hardware Errors"] = 100;
        s["Pool Rejected%"] = 0.25;
        s["Pool Stale%"] = 0.0;
        reply = {{"STATUS", status("S", 11, "Summary")}, {"SUMMARY", oj::array({s})}};
    } else if (command == "stats") {
        oj id = {{"BMMiner", "1.0.0"}, {"Miner", "49.0.1.3"}, {"CompileTime", "Mon Jan  1 10:00:00 CST 2024"},
                 {"Type", type}};
        // The STATS array holds two objects, an identity block and this detail block, whose
        // per-board keys carry a 1-based suffix.
        oj d = {{"STATS", 0}, {"ID", "BTM_SOC0"}, {"Elapsed", uptime()}, {"GHS 5s", number(total_rate())},
                {"GHS av", total_rate()}, {"rate_30m", total_rate()}, {"Mode", 2}};
        d["miner_count"] = static_cast<int>(entry_.boards.size());
        d["frequency"] = 525;
        d["fan_num"] = static_cast<int>(entry_.fans.size());
        // Fans read 0 while sleeping, although the configured rpm stays in the entry.
        for (std::size_t i = 0; i < entry_.fans.size(); ++i) d["fan" + std::to_string(i + 1)] = sleeping() ? 0 : entry_.fans[i];
        d["temp_num"] = static_cast<int>(entry_.boards.size());
        int total_chips = 0;
        for (std::size_t i = 0; i < entry_.boards.size(); ++i) {
            const auto& b = entry_.boards[i];
            const std::string n = std::to_string(i + 1);
            const bool present = b.chips > 0;
            // A board with no chips reports zero temperature strings and an empty chain_rate,
            // while chain_acn still shows its raw chip count.
            d["temp_pcb" + n] = present ? dashed(b.temp) : "0-0-0-0";
            d["temp_chip" + n] = present ? dashed(b.chip_temp) : "0-0-0-0";
            d["freq" + n] = present ? 525 : 0;
            d["chain_acn" + n] = b.chips;
            std::string acs;
            // One 'o' per chip with a space before every third, starting with the first, e.g. 5
            // chips give " ooo oo".
            for (int c = 0; c < b.chips; ++c) acs += (c % 3 == 0 ? " o" : "o");
            d["chain_acs" + n] = acs;
            d["chain_hw" + n] = present ? 33 : 0;
            d["chain_rate" + n] = present ? oj(two_decimals(board_rate(i))) : oj("");
            d["chain_rateideal" + n] = entry_.hashrate / static_cast<double>(entry_.boards.size());
            total_chips += b.chips;
        }
        d["total rate"] = total_rate();
        d["total_rateideal"] = entry_.hashrate;
        d["total_acn"] = total_chips;
        d["rate_unit"] = "GH";
        reply = {{"STATUS", status("S", 70, "BMMiner stats")}, {"STATS", oj::array({id, d})}};
    } else if (command == "pools") {
        oj pools = oj::array();
        for (std::size_t i = 0; i < entry_.pools.size(); ++i) {
            const auto& p = entry_.pools[i];
            pools.push_back(oj{{"POOL", static_cast<int>(i)},
                               {"URL", p.url},
                               {"Status", "Alive"},
                               {"Priority", static_cast<int>(i)},
                               {"Quota", 1},
                               {"Getworks", 100},
                               {"Accepted", i == 0 ? 4000 : 0},
                               {"Rejected", i == 0 ? 10 : 0},
                               {"Get Failures", 0},
                               {"Remote Failures", 0},
                               {"User", p.user},
                               {"Last Share Time", "0:00:03"},
                               {"Diff", "524K"},
                               {"Stratum Active", i == 0},
                               {"Pool Rejected%", i == 0 ? 0.25 : 0.0},
                               {"Pool Stale%%", 0.0}});
        }
        // With no pools the status is error code 8, but the POOLS key is still present as an empty
        // array.
        reply = {{"STATUS", pools.empty() ? status("E", 8, "No pools")
                                          : status("S", 7, std::to_string(pools.size()) + " Pool(s)")},
                 {"POOLS", pools}};
    } else if (command == "devs") {
        oj dev = {{"ASC", 0}, {"Name", "BTM_SOC"}, {"ID", 0}, {"Enabled", "Y"}, {"Status", "Alive"},
                  {"Tenperature", 0.0}, {"MHS av", 0.0}, {"MHS 5s", 0.0}, {"Accepted", 4000}};
        reply = {{"STATUS", status("S", 9, "1 ASC(s)")}, {"DEVS", oj::array({dev})}};
    } else if (command == "devdetails" && !stock) {
        oj det = {{"DEVDETAILS", 0}, {"Name", "SIM"}, {"ID", 0}, {"Driver", "sim"}, {"Model", entry_.model}};
        reply = {{"STATUS", status("S", 69, "Device Details")}, {"DEVDETAILS", oj::array({det})}};
    } else {
        reply = {{"STATUS", status("E", 14, "Invalid command")}};
    }
    // Overwrites the id set by the access-denied branch, so every section ends with id 1.
    reply["id"] = 1;
    return reply;
}

std::string SimMiner::rpc_reply(std::string_view request) {
    oj reply;
    // Parsing never throws here; malformed input leaves j discarded.
    auto j = json::parse(request.begin(), request.end(), nullptr, false);
    std::string command;
    if (!request.empty() && request.front() != '{') {
        // The plain-text form is "command|parameter", and only the command is used, e.g.
        // "summary|0" becomes "summary".
        command = std::string(request.substr(0, request.find('|')));  // plain-text form: answer in JSON anyway
    } else if (j.is_discarded() || !j.is_object()) {
        reply = {{"STATUS", status("E", 23, "Invalid JSON")}, {"id", 1}};
    } else if (!j.contains("command") || !j["command"].is_string()) {
        reply = {{"STATUS", status("E", 24, "Missing JSON 'command'")}, {"id", 1}};
    } else {
        command = j["command"].get<std::string>();
    }
    if (!command.empty()) {
        // When rpc_joined is off, the whole "a+b" string goes to rpc_section as one unknown
        // command.
        if (command.find('+') != std::string::npos && entry_.rpc_joined) {
            // Joined: one key per distinct command, each an array holding its own reply.
            std::size_t pos = 0;
            // Walks the '+'-separated parts, clamping the last end to the string length. Empty and
            // repeated parts are skipped, e.g. "summary+pools+summary+" yields just the summary
            // and pools keys, each holding a full reply with its own STATUS.
            while (pos <= command.size()) {
                std::size_t end = std::min(command.find('+', pos), command.size());
                std::string part = command.substr(pos, end - pos);
                if (!part.empty() && !reply.contains(part)) reply[part] = oj::array({rpc_section(part)});
                pos = end + 1;
            }
            reply["id"] = 1;
        } else {
            reply = rpc_section(command);
        }
    }
    std::string text = reply.dump();
    // Removes the comma between every pair of adjacent objects, e.g. [{"a":1},{"b":2}] becomes
    // [{"a":1}{"b":2}].
    if (entry_.rpc_missing_comma) text = replace_all(text, "},{", "}{");
    // The NUL is added after any other change, so the truncated fault can cut it off.
    if (entry_.rpc_nul) text.push_back('\0');
    return text;
}

std::string SimMiner::fresh_token() {
    // One generator per thread, seeded once; the counter mixed into the second draw makes
    // consecutive tokens differ even with equal draws.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[40];
    // Two 64-bit values as 16 hex digits each give 32 characters, which fit the 40-byte buffer
    // with its NUL.
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng() ^ ++counter_));
    return buf;
}

// Every challenge issues and remembers a new nonce. stale=true tells a digest client that its
// credentials were right but the nonce is unknown, so it can retry without asking for the password
// again.
HttpOut SimMiner::challenge(bool stale) {
    std::string nonce = fresh_token();
    nonces_.push_back(nonce);
    if (nonces_.size() > MAX_NONCES) nonces_.pop_front();
    HttpOut out;
    out.status = 401;
    out.body = "401 - Unauthorized";
    out.headers.emplace_back("WWW-Authenticate", std::string("Digest realm=\"") + REALM + "\", charset=UTF-8, nonce=\"" +
                                                     nonce + "\", qop=\"auth\", algorithm=\"MD5\"" +
                                                     (stale ? ", stale=true" : ""));
    return out;
}

void SimMiner::reboot() {
    ++reboots_;
    // Opens the silence window; started_ is moved to its end, so uptime counts from when the miner
    // answers again.
    silent_until_ = Clock::now() + std::chrono::seconds(entry_.reboot_silence_s);
    started_ = silent_until_;
    led_ = false;
    // A stopped vnish miner resumes mining while a failed one stays failed; the stock work_mode_
    // is left as it was.
    if (entry_.firmware == FirmwareKind::vnish && vnish_state_ == "stopped") vnish_state_ = "mining";
    // Every issued token and nonce is forgotten, so all clients must authenticate again.
    tokens_.clear();
    nonces_.clear();
    on_change_();
}

HttpOut SimMiner::web(const HttpIn& in) {
    // The generic kind shares the stock web handlers.
    if (entry_.firmware == FirmwareKind::vnish) return web_vnish(in);
    return web_stock(in);
}

HttpOut SimMiner::web_stock(const HttpIn& in) {
    std::string nonce;
    // The digest must verify for user "root" with the scenario password; the verifier also hands
    // back the nonce from the header for the check below.
    if (in.authorization.empty() ||
        !miner_client::verify_digest_authorization(in.authorization, in.method, in.target, REALM, "root",
                                                   entry_.password, &nonce)) {
        return challenge(false);
    }
    // A correct digest whose nonce was evicted or cleared by a reboot gets a stale challenge
    // instead of access.
    if (std::find(nonces_.begin(), nonces_.end(), nonce) == nonces_.end()) return challenge(true);

    const std::string path = path_of(in.target);
    // Every stock path, the index included, sits behind the digest check above.
    if (path == "/" || path == "/index.html") {
        HttpOut out;
        out.body = "<html><head><title>Antminer</title></head><body>antMiner</body></html>";
        out.headers.emplace_back("Content-Type", "text/html");
        return out;
    }
    if (path == "/cgi-bin/get_system_info.cgi") {
        return cgi_out(oj{{"minertype", entry_.model},
                          {"nettype", "DHCP"},
                          {"netdevice", "eth0"},
                          {"macaddr", entry_.mac},
                          {"hostname", entry_.hostname},
                          {"ipaddress", entry_.ip},
                          {"netmask", "255.0.0.0"},
                          {"gateway", ""},
                          {"dnsservers", ""},
                          {"system_mode", "GNU/Linux"},
                          {"system_kernel_version", "Linux 4.9.113 sim"},
                          {"system_filesystem_version", entry_.firmware_version},
                          {"firmware_type", "Release"},
                          {"serinum", entry_.serial}});
    }
    if (path == "/cgi-bin/miner_type.cgi") {
        return cgi_out(oj{{"miner_type", entry_.model}, {"subtype", "sim"}, {"fw_version", entry_.firmware_version}});
    }
    if (path == "/cgi-bin/get_miner_conf.cgi") {
        oj pools = oj::array();
        for (const auto& p : entry_.pools) pools.push_back(oj{{"url", p.url}, {"user", p.user}, {"pass", p.pass}});
        while (pools.size() < 3) pools.push_back(oj{{"url", ""}, {"user", ""}, {"pass", ""}});
        return cgi_out(oj{{"pools", pools},
                          {"bitmain-fan-ctrl", false},
                          {"bitmain-fan-pwm", "100"},
                          {"bitmain-freq-level", "100"},
                          {"bitmain-work-mode", std::to_string(work_mode_)},
                          {"bitmain-hashrate-percent", "100"}});
    }
    if (path == "/cgi-bin/set_miner_conf.cgi" && in.method == "POST") {
        auto body = json::parse(in.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            return cgi_out(oj{{"stats", "error"}, {"code", "M001"}, {"msg", "Illegal request!"}});
        }
        // miner-mode may be an integer or a string. 0, 1, 2, 3 and 5 are accepted, with 5 stored
        // as 0. Since sleeping() tests for 1, only mode 1 stops hashing.
        if (auto it = body.find("miner-mode"); it != body.end()) {
            int mode = -1;
            if (it->is_number_integer()) mode = it->get<int>();
            if (it->is_string()) mode = std::atoi(it->get<std::string>().c_str());
            if (mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 5) work_mode_ = mode == 5 ? 0 : mode;
        }
        // The pool list is replaced wholesale: non-objects and entries with an empty url are
        // dropped, and an empty array clears every pool.
        if (auto it = body.find("pools"); it != body.end() && it->is_array()) {
            std::vector<PoolScenario> pools;
            for (const auto& p : *it) {
                if (!p.is_object()) continue;
                PoolScenario ps{p.value("url", ""), p.value("user", ""), p.value("pass", "")};
                if (!ps.url.empty()) pools.push_back(ps);
            }
            entry_.pools = pools;
        }
        // Called on any well-formed request, even one that changed nothing.
        on_change_();
        return cgi_out(oj{{"stats", "success"}, {"code", "M000"}, {"msg", "OK!"}});
    }
    if (path == "/cgi-bin/get_blink_status.cgi") return cgi_out(oj{{"blink", led_}});
    if (path == "/cgi-bin/blink.cgi" && in.method == "POST") {
        // Like the firmware script: look for "blink" followed by true or false.
        const auto key = in.body.find("\"blink\"");
        if (key == std::string::npos) return cgi_out(oj{{"code", "B001"}});
        // Looks at up to 16 bytes after the 7-character quoted key. "true" is tested first, so
        // {"blink":true} turns the LED on with code B000 and false gives B100.
        const std::string rest = in.body.substr(key + 7, 16);
        if (rest.find("true") != std::string::npos) {
            led_ = true;
        } else if (rest.find("false") != std::string::npos) {
            led_ = false;
        } else {
            return cgi_out(oj{{"code", "B001"}});
        }
        on_change_();
        return cgi_out(oj{{"code", led_ ? "B000" : "B100"}});
    }
    // Any method triggers the reboot; the reply still goes out because the session checks silent()
    // only before the next request.
    if (path == "/cgi-bin/reboot.cgi") {
        reboot();
        HttpOut out;
        out.body = "Status 200";
        return out;
    }
    if (path == "/cgi-bin/summary.cgi") {
        oj items = oj::array();
        // Four fixed item types; a scenario status item of the same type replaces the default, and
        // the last match wins.
        for (const char* type : {"rate", "network", "fans", "temp"}) {
            oj item{{"type", type}, {"status", "s"}, {"code", 0}, {"msg", ""}};
            for (const auto& s : entry_.status_items) {
                if (s.type == type) item = {{"type", type}, {"status", s.status}, {"code", s.code}, {"msg", s.msg}};
            }
            items.push_back(item);
        }
        oj s = {{"elapsed", uptime()}, {"rate_5s", total_rate()}, {"rate_30m", total_rate()},
                {"rate_avg", total_rate()}, {"rate_ideal", entry_.hashrate}, {"rate_unit", "GH/s"},
                {"hw_all", 100}, {"bestshare", 1000000}, {"status", items}};
        return cgi_out(oj{{"STATUS", {{"STATUS", "S"}, {"when", static_cast<long long>(std::time(nullptr))},
                                      {"Msg", "summary"}, {"api_version", "1.0.0"}}},
                          {"INFO", {{"miner_version", "49.0.1.3"}, {"CompileTime", "Mon Jan  1 10:00:00 CST 2024"},
                                    {"type", entry_.model}}},
                          {"SUMMARY", oj::array({s})}});
    }
    // Unlike RPC stats, the fan array here shows the configured rpm even while sleeping.
    if (path == "/cgi-bin/stats.cgi") {
        oj s = {{"elapsed", uptime()}, {"rate_5s", total_rate()}, {"rate_ideal", entry_.hashrate},
                {"rate_unit", "GH/s"}, {"chain_num", static_cast<int>(entry_.boards.size())},
                {"fan_num", static_cast<int>(entry_.fans.size())}, {"fan", entry_.fans},
                {"miner-mode", work_mode_}, {"watt", watts()}};
        return cgi_out(oj{{"STATUS", {{"STATUS", "S"}, {"when", static_cast<long long>(std::time(nullptr))},
                                      {"Msg", "stats"}, {"api_version", "1.0.0"}}},
                          {"INFO", {{"miner_version", "49.0.1.3"}, {"type", entry_.model}}},
                          {"STATS", oj::array({s})}});
    }
    HttpOut out;
    out.status = 404;
    out.body = "404 - Not Found";
    return out;
}

// Only the three control endpoints require a bearer token; info, status, summary, chains,
// find-miner and lock answer without one.
HttpOut SimMiner::web_vnish(const HttpIn& in) {
    const std::string path = path_of(in.target);
    auto authorized = [&] {
        const std::string prefix = "Bearer ";
        // The header must start with "Bearer ", and the token must be one of the last 64 issued
        // since the last reboot.
        if (in.authorization.rfind(prefix, 0) != 0) return false;
        const std::string token = in.authorization.substr(prefix.size());
        return std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end();
    };
    auto unauthorized = [] { return json_out(json{{"err", "Unauthorized"}}, 401); };
    if (path == "/" || path == "/index.html") {
        HttpOut out;
        out.body = "<html><head><title>AnthillOS</title></head><body></body></html>";
        out.headers.emplace_back("Content-Type", "text/html");
        return out;
    }
    // A wrong, missing or non-string pw gets 403 with unlock_timeout 0; a correct one receives a
    // new token.
    if (path == "/api/v1/unlock" && in.method == "POST") {
        auto body = json::parse(in.body, nullptr, false);
        if (body.is_object() && body.contains("pw") && body["pw"].is_string() &&
            body["pw"].get<std::string>() == entry_.password) {
            std::string token = fresh_token();
            tokens_.push_back(token);
            if (tokens_.size() > MAX_TOKENS) tokens_.pop_front();
            return json_out(json{{"token", token}});
        }
        return json_out(json{{"unlock_timeout", 0}}, 403);
    }
    if (path == "/api/v1/info") {
        const long long up = uptime();
        char uptext[64];
        // For example, 90061 s gives "1 days, 1:01" and 3600 s gives "1:00".
        if (up >= 86400) {
            std::snprintf(uptext, sizeof uptext, "%lld days, %lld:%02lld", up / 86400, (up % 86400) / 3600, (up % 3600) / 60);
        } else {
            std::snprintf(uptext, sizeof uptext, "%lld:%02lld", up / 3600, (up % 3600) / 60);
        }
        return json_out(json{{"fw_name", "Vnish"},
                             {"fw_version", entry_.firmware_version},
                             {"build_time", "2024-01-01 10:00:00"},
                             {"platform", "xil"},
                             {"install_type", "nand"},
                             {"miner", entry_.model},
                             {"model", "sim"},
                             {"algorithm", "sha256d"},
                             {"hr_measure", "GH/s"},
                             {"serial", entry_.serial},
                             {"system",
                              {{"os", "GNU/Linux"},
                               {"uptime", uptext},
                               {"network_status",
                                {{"mac", entry_.mac}, {"ip", entry_.ip}, {"hostname", entry_.hostname}, {"dhcp", true}}}}}});
    }
    auto status_pane = [&] {
        // miner_state_time reuses the uptime; a failure state adds the scenario text and
        // failure_code 1.
        json st = {{"miner_state", vnish_state_}, {"miner_state_time", uptime()}, {"find_miner", led_},
                   {"restart_required", false}, {"reboot_required", false}, {"unlocked", false}};
        if (vnish_state_ == "failure") {
            st["description"] = entry_.vnish_failure;
            st["failure_code"] = 1;
        }
        return st;
    };
    if (path == "/api/v1/status") return json_out(status_pane());
    if (path == "/api/v1/summary") {
        json chains = json::array();
        for (std::size_t i = 0; i < entry_.boards.size(); ++i) {
            const auto& b = entry_.boards[i];
            const bool present = b.chips > 0;
            chains.push_back({{"id", static_cast<int>(i + 1)},
                              {"frequency", present ? 525 : 0},
                              {"voltage", present ? 13800 : 0},
                              {"hashrate_ideal", entry_.hashrate / static_cast<double>(entry_.boards.size())},
                              {"hashrate_rt", board_rate(i)},
                              {"hw_errors", 33},
                              {"pcb_temp", {{"min", b.temp - 10}, {"max", b.temp}}},
                              {"chip_temp", {{"min", b.chip_temp - 10}, {"max", b.chip_temp}}},
                              {"chip_statuses", {{"red", 0}, {"orange", 0}, {"grey", 0}}},
                              {"status", {{"state", present ? (sleeping() ? "stopped" : "mining") : "failure"},
                                          {"description", present ? "" : "no chips found"}}}});
        }
        json fans = json::array();
        for (std::size_t i = 0; i < entry_.fans.size(); ++i) {
            fans.push_back({{"id", static_cast<int>(i + 1)}, {"rpm", sleeping() ? 0 : entry_.fans[i]},
                            {"status", entry_.fans[i] > 0 ? "ok" : "lost"}, {"max_rpm", 7000}});
        }
        json pools = json::array();
        for (std::size_t i = 0; i < entry_.pools.size(); ++i) {
            pools.push_back({{"id", static_cast<int>(i)}, {"url", entry_.pools[i].url}, {"user", entry_.pools[i].user},
                             {"pool_type", "UserPool"}, {"status", i == 0 ? "active" : "working"},
                             {"accepted", i == 0 ? 4000 : 0}, {"rejected", i == 0 ? 10 : 0}});
        }
        // An extra DevFee entry is always appended after the scenario pools, with an id equal to
        // their count.
        pools.push_back({{"id", static_cast<int>(entry_.pools.size())}, {"url", "stratum+tcp://devfee.invalid:3333"},
                         {"user", "devfee"}, {"pool_type", "DevFee"}, {"status", "working"}});
        // Efficiency is watts per TH/s: 3250 W at 110000 GH/s gives 3250 / 110, about 29.5.
        const double rate = total_rate();
        return json_out(json{{"miner",
                              {{"miner_type", entry_.model + " (Vnish " + entry_.firmware_version + ")"},
                               {"miner_status", status_pane()},
                               {"hr_realtime", rate},
                               {"hr_average", rate},
                               {"hr_nominal", entry_.hashrate},
                               {"power_consumption", watts()},
                               {"power_efficiency", rate > 0 ? watts() / (rate / 1000.0) : 0.0},
                               {"pcb_temp", {{"min", 50}, {"max", 70}}},
                               {"chip_temp", {{"min", 60}, {"max", 80}}},
                               {"cooling", {{"fan_num", static_cast<int>(entry_.fans.size())}, {"fan_duty", 60},
                                            {"fans", fans}, {"settings", {{"mode", "auto"}}}}},
                               {"chains", chains},
                               {"pools", pools}}}});
    }
    // Lists every chip with fixed frequency and temperature, and each chain always reports
    // "mining", whatever the sleep state.
    if (path == "/api/v1/chains") {
        json chains = json::array();
        for (std::size_t i = 0; i < entry_.boards.size(); ++i) {
            json chips = json::array();
            for (int c = 0; c < entry_.boards[i].chips; ++c) chips.push_back({{"id", c}, {"freq", 525}, {"temp", 70}});
            chains.push_back({{"id", static_cast<int>(i + 1)}, {"chips", chips}, {"status", {{"state", "mining"}}}});
        }
        return json_out(chains);
    }
    if (in.method == "POST" && (path == "/api/v1/mining/stop" || path == "/api/v1/mining/start" ||
                                path == "/api/v1/system/reboot")) {
        if (!authorized()) return unauthorized();
        if (path == "/api/v1/mining/stop") {
            vnish_state_ = "stopped";
        } else if (path == "/api/v1/mining/start") {
            // Starting again returns to "failure" whenever the scenario defines one.
            vnish_state_ = entry_.vnish_failure.empty() ? "mining" : "failure";
        } else {
            // The reboot reply is built first; reboot() then calls on_change_ itself, which is why
            // this branch returns before the shared call below.
            HttpOut out = json_out(json{{"after", 3}});
            reboot();
            return out;
        }
        on_change_();
        HttpOut out;
        // Stop and start answer with a default HttpOut and no body.
        return out;
    }
    if (path == "/api/v1/find-miner" && in.method == "POST") {
        // Each call toggles the LED rather than setting a given value.
        led_ = !led_;
        on_change_();
        return json_out(json{{"on", led_}});
    }
    if (path == "/api/v1/lock" && in.method == "POST") return json_out(json::object());
    return json_out(json{{"err", "Not found"}}, 404);
}

// A snapshot for the owner; the vnish kind reports its state string and the others their work
// mode.
json SimMiner::state_json() const {
    const char* fw = entry_.firmware == FirmwareKind::stock ? "stock"
                     : entry_.firmware == FirmwareKind::vnish ? "vnish" : "generic";
    json s = {{"firmware", fw}, {"sleep", sleeping()}, {"led", led_}, {"reboots", reboots_},
              {"uptime", uptime()}, {"rebooting", silent()}};
    if (entry_.firmware == FirmwareKind::vnish) s["miner_state"] = vnish_state_;
    else s["work_mode"] = work_mode_;
    return s;
}

}  // namespace kelvan::minersim
