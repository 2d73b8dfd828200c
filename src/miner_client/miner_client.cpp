/*
 * Implements the miner operations declared in the header. Each public call builds a Target
 * (address, options and one deadline for the whole call) and dispatches on the firmware recorded
 * at look-up. Stock miners are read through the CGMiner RPC via rpc_many and through
 * digest-protected CGI pages via StockWeb. VNish miners are read through /api/v1 via VnishWeb with
 * a bearer token, and generic miners through the RPC alone. Look-up tries the RPC version command,
 * then the VNish info page, then the web root, and stops at the first that identifies a miner.
 * StockWeb and VnishWeb keep their challenge or token only inside the call that creates them, so
 * nothing is shared between calls or miners.
 */
#include "miner_client/miner_client.hpp"

#include <ctime>
#include <exception>
#include <map>
#include <random>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "miner_client/digest_auth.hpp"
#include "miner_client/parsers.hpp"
#include "miner_client/transport.hpp"

namespace kelvan::miner_client {
namespace asio = boost::asio;

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::refused: return "refused";
        case ErrorKind::auth: return "auth";
        case ErrorKind::protocol: return "protocol";
        case ErrorKind::unsupported: return "unsupported";
        case ErrorKind::invalid: return "invalid";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to ErrorKind.
    return "unknown";
}

const char* to_string(Firmware firmware) {
    switch (firmware) {
        case Firmware::stock: return "stock";
        case Firmware::vnish: return "vnish";
        case Firmware::generic: return "generic";
    }
    // Out-of-range Firmware values print as the most limited firmware, not as an error text.
    return "generic";
}

namespace {

// Builds the digest client nonce; each character takes the low four bits of one random_device
// draw, so n = 16 yields 16 hex digits.
std::string random_hex(std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(hex[rd() & 0xF]);
    return s;
}

// With no per-call timeout the option default applies, e.g. read() with nothing given ends at now
// + read_timeout, 15000 ms with default options.
Deadline deadline_after(std::optional<std::chrono::milliseconds> t, std::chrono::milliseconds def) {
    return Clock::now() + t.value_or(def);
}

// Returns an empty header list for the unauthenticated probes and the VNish log-in.
std::vector<std::pair<std::string, std::string>> no_headers() { return {}; }

// Everything one call needs: the address, the options (held by reference, so they must outlive the
// Target) and the single deadline every request of the call shares.
struct Target {
    std::string ip;
    const ClientOptions& options;
    Deadline deadline;

    std::string web_at(std::string_view path) const {
        return "miner " + ip + ":" + std::to_string(options.web_port) + std::string(path);
    }
};

// Any status other than 200 is a protocol failure, including 404; callers that tolerate missing
// pages check for 404 before calling this.
json expect_json(const HttpReply& reply, const Target& t, std::string_view path) {
    if (reply.status != 200) {
        throw MinerError(ErrorKind::protocol, t.web_at(path) + ": HTTP " + std::to_string(reply.status));
    }
    auto j = parse_body_json(reply.body);
    if (!j) throw MinerError(ErrorKind::protocol, t.web_at(path) + ": reply is not valid JSON");
    return std::move(*j);
}

// Stock web interface: HTTP digest on every path. The challenge of the first 401 is reused
// for the following requests of the same call (nonce count increasing), so a call that
// needs several pages pays the extra round trip once.
class StockWeb {
public:
    // The cnonce is drawn once per StockWeb, so every request in one call signs with the same
    // cnonce and a rising nonce count.
    StockWeb(const Target& t, std::string user, std::string password)
        : t_(t), user_(std::move(user)), password_(std::move(password)), cnonce_(random_hex(16)) {}

    // At most three exchanges. With no cached challenge, the first goes out unsigned, its 401
    // supplies a challenge, the second is signed with nc=1, and a non-stale 401 on it means wrong
    // credentials. When a cached challenge is rejected, one fresh challenge is tried before giving
    // up. Stale 401s keep renewing the challenge until the attempts run out.
    asio::awaitable<HttpReply> request(std::string_view method, std::string_view path, std::string body = {}) {
        bool fresh_challenge_used = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::vector<std::pair<std::string, std::string>> headers;
            // nc_ is pre-incremented, so the first signed request after a new challenge carries
            // nonce count 1.
            if (challenge_) {
                headers.emplace_back("Authorization",
                                     digest_authorization(*challenge_, user_, password_, method, path, ++nc_, cnonce_));
            }
            HttpReply reply = co_await http_exchange(t_.ip, t_.options.web_port, method, path, body, headers,
                                                     t_.deadline, t_.options.max_response_bytes);
            if (reply.status != 401) co_return reply;
            auto challenge = parse_digest_challenge(reply.www_authenticate);
            if (!challenge) {
                throw MinerError(ErrorKind::auth, t_.web_at(path) + ": HTTP 401 without a usable digest challenge");
            }
            // A rejected answer to a fresh challenge means wrong credentials; a stale nonce
            // only means the cached challenge expired.
            if (challenge_ && fresh_challenge_used && !challenge->stale) {
                throw MinerError(ErrorKind::auth, t_.web_at(path) + ": web password rejected (user \"" + user_ + "\")");
            }
            fresh_challenge_used = true;
            challenge_ = std::move(challenge);
            // A new challenge restarts the nonce count it is paired with.
            nc_ = 0;
        }
        // Reached after three 401s that each carried a usable challenge, e.g. repeated stale
        // nonces.
        throw MinerError(ErrorKind::auth, t_.web_at(path) + ": web password rejected (user \"" + user_ + "\")");
    }

    asio::awaitable<json> get_json(std::string_view path) {
        HttpReply reply = co_await request("GET", path);
        co_return expect_json(reply, t_, path);
    }

    // Pages that older builds lack: nothing on 404.
    asio::awaitable<std::optional<json>> get_json_if_present(std::string_view path) {
        // Only 404 means the page is absent; other errors still fail through expect_json.
        HttpReply reply = co_await request("GET", path);
        if (reply.status == 404) co_return std::nullopt;
        co_return expect_json(reply, t_, path);
    }

    asio::awaitable<json> post_json(std::string_view path, const json& body) {
        HttpReply reply = co_await request("POST", path, body.dump());
        co_return expect_json(reply, t_, path);
    }

private:
    const Target& t_;
    std::string user_;
    std::string password_;
    std::string cnonce_;
    // Kept across request() calls on the same object, so later pages of one call skip the unsigned
    // round trip.
    std::optional<DigestChallenge> challenge_;
    unsigned nc_ = 0;
};

// VNish /api/v1: password log-in for a bearer token, once per call and again after a 401.
class VnishWeb {
public:
    VnishWeb(const Target& t, std::string password) : t_(t), password_(std::move(password)) {}

    // Exchanges the password for a token with a plain POST, not through call(), which would
    // recurse into unlock.
    asio::awaitable<void> unlock() {
        const std::string path = "/api/v1/unlock";
        // Built outside the co_await expression: g++ 12 miscompiles initializer lists there.
        json login = json::object();
        login["pw"] = password_;
        std::string body = login.dump();
        HttpReply reply = co_await http_exchange(t_.ip, t_.options.web_port, "POST", path, std::move(body),
                                                 no_headers(), t_.deadline, t_.options.max_response_bytes);
        // 401 or 403 on the log-in itself means the password is wrong; rate limiting (429) is also
        // reported as an auth failure.
        if (reply.status == 401 || reply.status == 403) {
            throw MinerError(ErrorKind::auth, t_.web_at(path) + ": web password rejected");
        }
        if (reply.status == 429) {
            throw MinerError(ErrorKind::auth, t_.web_at(path) + ": too many log-in attempts");
        }
        json j = expect_json(reply, t_, path);
        auto token = get_string(j, "token");
        if (!token || token->empty()) throw MinerError(ErrorKind::protocol, t_.web_at(path) + ": no token in reply");
        // The token replaces any earlier one, so a retry in call() uses the new one.
        token_ = *token;
    }

    // The token is sent whenever one is held, even when auth is false, but only auth calls log in
    // first or log in again after a 401. A 401 on a call with auth false fails at once with "token
    // refused". With auth true, the first 401 triggers one re-log-in and the second fails.
    asio::awaitable<HttpReply> call(std::string_view method, std::string_view path, std::string body, bool auth) {
        if (auth && token_.empty()) co_await unlock();
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!token_.empty()) headers.emplace_back("Authorization", "Bearer " + token_);
            HttpReply reply = co_await http_exchange(t_.ip, t_.options.web_port, method, path, body, headers,
                                                     t_.deadline, t_.options.max_response_bytes);
            if (reply.status != 401 || !auth || attempt == 1) {
                if (reply.status == 401) throw MinerError(ErrorKind::auth, t_.web_at(path) + ": token refused");
                co_return reply;
            }
            co_await unlock();  // the token expired: log in again, once
        }
        throw MinerError(ErrorKind::auth, t_.web_at(path) + ": token refused");
    }

    asio::awaitable<json> get_json(std::string_view path) {
        HttpReply reply = co_await call("GET", path, std::string(), false);
        co_return expect_json(reply, t_, path);
    }

    asio::awaitable<void> post_ok(std::string_view path, std::string body = {}) {
        HttpReply reply = co_await call("POST", path, std::move(body), true);
        if (reply.status != 200) {
            std::string detail;
            // A body with an "err" member adds it to the message, e.g. "HTTP 400 (busy)"; an
            // unreadable body leaves only the status.
            if (auto j = parse_body_json(reply.body)) detail = get_string(*j, "err").value_or("");
            throw MinerError(ErrorKind::protocol, t_.web_at(path) + ": HTTP " + std::to_string(reply.status) +
                                                      (detail.empty() ? "" : " (" + detail + ")"));
        }
    }

private:
    const Target& t_;
    std::string password_;
    std::string token_;
};

// Several read commands: joined with '+' first (one connection), then one by one for those
// the joined reply lacks; some firmware builds answer joined requests badly.
asio::awaitable<std::map<std::string, json>> rpc_many(const Target& t, const std::vector<std::string>& commands,
                                                      const std::vector<std::string>& optional_commands) {
    // Keyed by command name, so callers can test with count() whether an optional command was
    // answered.
    std::map<std::string, json> out;
    std::vector<std::string> all = commands;
    all.insert(all.end(), optional_commands.begin(), optional_commands.end());
    std::string joined;
    // Builds e.g. "summary+stats+pools" for the stock command set.
    for (const auto& c : all) joined += (joined.empty() ? "" : "+") + c;
    std::optional<json> reply;
    std::exception_ptr joined_error;
    try {
        reply = co_await rpc_command(t.ip, t.options.rpc_port, joined, t.deadline, t.options.max_response_bytes, false);
    } catch (const MinerError& e) {
        // Only a malformed joined reply is worth retrying command by command; timeouts, refusals
        // and auth failures are rethrown at once.
        if (e.kind() != ErrorKind::protocol) throw;  // silence or refusal will not improve
        joined_error = std::current_exception();
    }
    if (reply) {
        for (const auto& c : all) {
            const json* part = joined_part(*reply, c);
            // A section without a status counts as success; one whose status is "E" is dropped and
            // refetched on its own below.
            if (part && rpc_status(*part).value_or("S") != "E") out[c] = *part;
        }
    }
    for (const auto& c : commands) {
        // Required commands missing from the joined reply are fetched singly, and any failure
        // there fails the whole read.
        if (!out.count(c)) out[c] = co_await rpc_command(t.ip, t.options.rpc_port, c, t.deadline, t.options.max_response_bytes);
    }
    for (const auto& c : optional_commands) {
        if (out.count(c)) continue;
        try {
            out[c] = co_await rpc_command(t.ip, t.options.rpc_port, c, t.deadline, t.options.max_response_bytes);
        } catch (const MinerError& e) {
            // An optional command the firmware reports as unsupported is left out of the map;
            // other failures still propagate.
            if (e.kind() != ErrorKind::unsupported) throw;
        }
    }
    co_return out;
}

// Sets both the Unix seconds and an ISO 8601 UTC string with a trailing Z; the 20-character text
// fits the 32-byte buffer.
void stamp(MinerReading& r) {
    const std::time_t now = std::time(nullptr);
    r.timestamp = static_cast<long long>(now);
    std::tm tm{};
    // gmtime_r is the POSIX re-entrant form, so concurrent calls on other threads do not share a
    // static tm.
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    r.datetime = buf;
}

// The RPC sections come first, then the required web pages (system info, miner configuration). The
// blink status, web summary and web stats pages are applied only when present, and all pages share
// one StockWeb, so the digest challenge is fetched at most once per read.
asio::awaitable<MinerReading> read_stock(const Target& t, const MinerIdentity& id, const ClientOptions& o,
                                         const std::string& password) {
    MinerReading r;
    r.identity = id;
    const std::vector<std::string> needed{"summary", "stats", "pools"};
    const std::vector<std::string> optional;
    auto parts = co_await rpc_many(t, needed, optional);
    // The needed commands either came back or rpc_many threw, so operator[] here never inserts an
    // empty section.
    apply_rpc_summary(parts["summary"], r);
    apply_rpc_stats(parts["stats"], r);
    apply_rpc_pools(parts["pools"], r);
    StockWeb web(t, o.antminer_web_user, password);
    apply_system_info(co_await web.get_json("/cgi-bin/get_system_info.cgi"), r);
    apply_miner_conf(co_await web.get_json("/cgi-bin/get_miner_conf.cgi"), r);
    if (auto blink = co_await web.get_json_if_present("/cgi-bin/get_blink_status.cgi")) {
        r.fault_light = get_bool(*blink, "blink");
    }
    if (auto summary = co_await web.get_json_if_present("/cgi-bin/summary.cgi")) apply_web_summary(*summary, r);
    if (auto stats = co_await web.get_json_if_present("/cgi-bin/stats.cgi")) apply_web_stats(*stats, r);
    co_return r;
}

// Info, status and summary are required and any failure aborts the read; the chain data is best
// effort.
asio::awaitable<MinerReading> read_vnish(const Target& t, const MinerIdentity& id, const std::string& password) {
    MinerReading r;
    r.identity = id;
    VnishWeb web(t, password);
    apply_vnish_info(co_await web.get_json("/api/v1/info"), r);
    apply_vnish_status(co_await web.get_json("/api/v1/status"), r);
    apply_vnish_summary(co_await web.get_json("/api/v1/summary"), r);
    HttpReply chains = co_await web.call("GET", "/api/v1/chains", std::string(), false);
    // Builds without /api/v1/chains are asked for /api/v1/boards instead.
    if (chains.status == 404) chains = co_await web.call("GET", "/api/v1/boards", std::string(), false);
    // Any other status or an unparsable body leaves the hashboards unfilled without failing the
    // read.
    if (chains.status == 200) {
        if (auto j = parse_body_json(chains.body)) apply_vnish_chains(*j, r);
    }
    co_return r;
}

asio::awaitable<MinerReading> read_generic(const Target& t, const MinerIdentity& id) {
    MinerReading r;
    r.identity = id;
    const std::vector<std::string> needed{"summary"};
    const std::vector<std::string> optional{"stats", "pools"};
    auto parts = co_await rpc_many(t, needed, optional);
    apply_rpc_summary(parts["summary"], r);
    // Stats and pools are optional for generic miners and may be missing from the map.
    if (parts.count("stats")) apply_rpc_stats(parts["stats"], r);
    if (parts.count("pools")) apply_rpc_pools(parts["pools"], r);
    co_return r;
}

// Always throws, so the generic branches of the control methods end their coroutine with an
// exception instead of falling off the end.
[[noreturn]] void unsupported(const MinerIdentity& id, const char* what) {
    throw MinerError(ErrorKind::unsupported, std::string(what) + " is not supported for miner " + id.ip + " (" +
                                                 id.model + ", firmware " + id.firmware_name + ")");
}

// Reads the current configuration and writes it back with only miner-mode changed. stop_mining
// passes 1 and resume_mining passes 0, the same 1 that is_sleep reads as sleeping.
asio::awaitable<void> set_stock_mode(const Target& t, const ClientOptions& o, const std::string& password, int mode) {
    StockWeb web(t, o.antminer_web_user, password);
    const json conf = co_await web.get_json("/cgi-bin/get_miner_conf.cgi");
    // The browser-style body: the script keeps keys that are missing, but firmware builds
    // differ, so everything it reads is sent back as it was, with only the mode changed.
    json pools = json::array();
    // Non-object entries are skipped; missing url, user or pass become empty strings.
    if (const json* p = get_array(conf, "pools")) {
        for (const auto& pool : *p) {
            if (!pool.is_object()) continue;
            pools.push_back({{"url", get_string(pool, "url").value_or("")},
                             {"user", get_string(pool, "user").value_or("")},
                             {"pass", get_string(pool, "pass").value_or("")}});
        }
    }
    while (pools.size() < 3) pools.push_back({{"url", ""}, {"user", ""}, {"pass", ""}});
    json body = {
        {"bitmain-fan-ctrl", get_bool(conf, "bitmain-fan-ctrl").value_or(false)},
        {"bitmain-fan-pwm", get_string(conf, "bitmain-fan-pwm").value_or("100")},
        {"freq-level", get_string(conf, "bitmain-freq-level").value_or("100")},
        {"miner-mode", mode},  // an integer: some builds reject the string form
        {"pools", pools},
    };
    const json reply = co_await web.post_json("/cgi-bin/set_miner_conf.cgi", body);
    const std::string stats = get_string(reply, "stats").value_or("");
    const std::string code = get_string(reply, "code").value_or("");
    // Success is either stats "success" or code "M000"; anything else is reported with the code
    // and message the miner gave.
    if (stats != "success" && code != "M000") {
        throw MinerError(ErrorKind::protocol, t.web_at("/cgi-bin/set_miner_conf.cgi") + ": change refused (" +
                                                  (code.empty() ? std::string("no code") : code) + " " +
                                                  get_string(reply, "msg").value_or("") + ")");
    }
}

// The outcome of one look-up: an identity when found, otherwise the reason and kind of the last
// failed probe. The kind starts as refused and why starts empty, which find_miner turns into a
// generic message.
struct LookupResult {
    std::optional<MinerIdentity> identity;
    std::string why;
    ErrorKind kind = ErrorKind::refused;
};

// Unauthenticated probe of the VNish info page. It succeeds only on a 200 JSON object that has
// fw_name or miner. Errors other than invalid are swallowed into why and kind, so the caller can
// go on to the next probe.
asio::awaitable<std::optional<json>> try_vnish_info(const Target& t, std::string& why, ErrorKind& kind) {
    try {
        HttpReply reply = co_await http_exchange(t.ip, t.options.web_port, "GET", "/api/v1/info", std::string(), no_headers(), t.deadline,
                                                 t.options.max_response_bytes);
        if (reply.status == 200) {
            auto j = parse_body_json(reply.body);
            if (j && j->is_object() && (get_string(*j, "fw_name") || get_string(*j, "miner"))) co_return j;
        }
    } catch (const MinerError& e) {
        if (e.kind() == ErrorKind::invalid) throw;
        why = e.what();
        kind = e.kind();
    }
    co_return std::nullopt;
}

// `password` is the look-up's own: a stock miner found only through its web page needs it
// to read the model (a given one, else the stock default).
asio::awaitable<LookupResult> lookup(const std::string& ip, const ClientOptions& o, const std::string& password) {
    // One deadline from lookup_timeout covers every probe below, including the web fallbacks.
    Target t{ip, o, Clock::now() + o.lookup_timeout};
    LookupResult result;
    std::optional<RpcFingerprint> fp;
    try {
        json version = co_await rpc_command(ip, o.rpc_port, "version", t.deadline, o.max_response_bytes);
        fp = fingerprint_version(version);
        // A reply without a VERSION section is recorded as a protocol failure, and the web probes
        // below still run.
        if (!fp) {
            result.why = "miner " + ip + ":" + std::to_string(o.rpc_port) + ": no VERSION section in reply";
            result.kind = ErrorKind::protocol;
        }
    } catch (const MinerError& e) {
        if (e.kind() == ErrorKind::invalid) throw;
        result.why = e.what();
        result.kind = e.kind();
    }
    if (fp) {
        MinerIdentity id;
        id.ip = ip;
        id.make = fp->make;
        id.model = fp->model;
        id.firmware = fp->firmware;
        id.firmware_name = fp->firmware_name;
        id.firmware_version = fp->firmware_version;
        id.api_version = fp->api_version;
        // White-label VNish builds rename themselves in Type; their web API gives them away.
        if (fp->firmware == Firmware::stock && fp->suffixed_model && Clock::now() < t.deadline) {
            std::string ignored;
            ErrorKind ignored_kind{};
            if (auto info = co_await try_vnish_info(t, ignored, ignored_kind)) {
                id.firmware = Firmware::vnish;
                id.firmware_name = get_string(*info, "fw_name").value_or("VNish");
                id.firmware_version = get_string(*info, "fw_version");
            }
        }
        result.identity = std::move(id);
        co_return result;
    }
    // An RPC timeout means the shared deadline has passed, so the web probes could only time out
    // as well.
    if (result.kind == ErrorKind::timeout) co_return result;  // the time limit is spent
    // No CGMiner API: the web interfaces may still tell what is there.
    if (auto info = co_await try_vnish_info(t, result.why, result.kind)) {
        MinerIdentity id;
        id.ip = ip;
        id.make = "Antminer";
        id.model = get_string(*info, "miner").value_or("Antminer");
        id.firmware = Firmware::vnish;
        id.firmware_name = get_string(*info, "fw_name").value_or("VNish");
        id.firmware_version = get_string(*info, "fw_version");
        result.identity = std::move(id);
        co_return result;
    }
    // try_vnish_info may have spent the rest of the time limit; the kind it recorded decides.
    if (result.kind == ErrorKind::timeout) co_return result;
    try {
        HttpReply root = co_await http_exchange(ip, o.web_port, "GET", "/", std::string(), no_headers(), t.deadline, o.max_response_bytes);
        // Recognised by the digest realm in the challenge of the unauthenticated root page.
        if (root.status == 401 && root.www_authenticate.find("antMiner") != std::string::npos) {
            MinerIdentity id;
            id.ip = ip;
            id.make = "Antminer";
            id.model = "Antminer";
            id.firmware = Firmware::stock;
            id.firmware_name = "Stock";
            // The model needs the password; a wrong one still leaves a stock miner found,
            // so that the controls report the password problem instead of "no miner".
            try {
                StockWeb web(t, o.antminer_web_user, password);
                json info = co_await web.get_json("/cgi-bin/get_system_info.cgi");
                if (auto m = get_string(info, "minertype"); m && !m->empty()) id.model = *m;
                id.firmware_version = get_string(info, "system_filesystem_version");
            } catch (const MinerError& e) {
                // Other kinds, such as timeout or refused, leave lookup as exceptions instead of
                // being recorded in the result.
                if (e.kind() != ErrorKind::auth && e.kind() != ErrorKind::protocol) throw;
            }
            result.identity = std::move(id);
            co_return result;
        }
        // Any other root status leaves no identity, and the status is kept in the reason.
        result.why = "miner " + ip + ": no supported miner answers (web HTTP " + std::to_string(root.status) + ")";
        result.kind = ErrorKind::protocol;
    } catch (const MinerError& e) {
        if (e.kind() == ErrorKind::invalid) throw;
        result.why = e.what();
        result.kind = e.kind();
    }
    co_return result;
}

// Rejects anything make_address_v4 cannot parse, hostnames included, with ErrorKind::invalid
// before any network traffic.
void check_ipv4(const std::string& ip) {
    boost::system::error_code ec;
    asio::ip::make_address_v4(ip, ec);
    if (ec) throw MinerError(ErrorKind::invalid, "not an IPv4 address: \"" + ip + "\"");
}

// A non-empty given password always wins. Otherwise the firmware's default from the options is
// used, and generic miners get an empty string because they have no web interface here.
std::string effective_password(const ClientOptions& o, Firmware fw, const std::optional<std::string>& given) {
    if (given && !given->empty()) return *given;
    switch (fw) {
        case Firmware::stock: return o.antminer_web_password;
        case Firmware::vnish: return o.vnish_web_password;
        case Firmware::generic: return {};
    }
    return {};
}

}  // namespace

// identity_ and options_ are declared before password_ in the class, so both are already
// initialised when the effective password is derived from them.
Miner::Miner(MinerIdentity identity, ClientOptions options, std::optional<std::string> password)
    : identity_(std::move(identity)),
      options_(std::move(options)),
      password_(effective_password(options_, identity_.firmware, password)) {}

asio::awaitable<MinerReading> Miner::read(std::optional<std::chrono::milliseconds> timeout) const {
    // The read deadline defaults to read_timeout, while every other call below defaults to
    // control_timeout.
    const Target t{identity_.ip, options_, deadline_after(timeout, options_.read_timeout)};
    MinerReading r;
    try {
        switch (identity_.firmware) {
            case Firmware::stock: r = co_await read_stock(t, identity_, options_, password_); break;
            case Firmware::vnish: r = co_await read_vnish(t, identity_, password_); break;
            case Firmware::generic: r = co_await read_generic(t, identity_); break;
        }
    } catch (const nlohmann::json::exception& e) {
        // The accessors do not throw; this is the last line against a reply shape we missed.
        throw MinerError(ErrorKind::protocol, "miner " + identity_.ip + ": unexpected reply: " + e.what());
    }
    // Derived values are computed after all sources are applied, and the time stamp marks when
    // parsing finished.
    finish_reading(r);
    stamp(r);
    co_return r;
}

asio::awaitable<bool> Miner::is_sleep(std::optional<std::chrono::milliseconds> timeout) const {
    const Target t{identity_.ip, options_, deadline_after(timeout, options_.control_timeout)};
    switch (identity_.firmware) {
        case Firmware::stock: {
            StockWeb web(t, options_.antminer_web_user, password_);
            const json conf = co_await web.get_json("/cgi-bin/get_miner_conf.cgi");
            // Stock mode 1 is the sleep mode that stop_mining writes; a missing or unreadable mode
            // is a protocol failure, not "awake".
            auto mode = stock_work_mode(conf);
            if (!mode) throw MinerError(ErrorKind::protocol, t.web_at("/cgi-bin/get_miner_conf.cgi") + ": no work mode");
            co_return *mode == 1;
        }
        case Firmware::vnish: {
            VnishWeb web(t, password_);
            const json status = co_await web.get_json("/api/v1/status");
            auto state = get_string(status, "miner_state");
            if (!state) throw MinerError(ErrorKind::protocol, t.web_at("/api/v1/status") + ": no miner_state");
            // Only the state "stopped" counts as sleeping; any other text is reported as awake.
            co_return *state == "stopped";
        }
        case Firmware::generic: break;
    }
    unsupported(identity_, "reading the sleep state");
}

asio::awaitable<void> Miner::stop_mining(std::optional<std::chrono::milliseconds> timeout) const {
    const Target t{identity_.ip, options_, deadline_after(timeout, options_.control_timeout)};
    switch (identity_.firmware) {
        case Firmware::stock: co_await set_stock_mode(t, options_, password_, 1); co_return;
        case Firmware::vnish: {
            VnishWeb web(t, password_);
            co_await web.post_ok("/api/v1/mining/stop");
            co_return;
        }
        case Firmware::generic: break;
    }
    unsupported(identity_, "stopping mining");
}

asio::awaitable<void> Miner::resume_mining(std::optional<std::chrono::milliseconds> timeout) const {
    const Target t{identity_.ip, options_, deadline_after(timeout, options_.control_timeout)};
    switch (identity_.firmware) {
        case Firmware::stock: co_await set_stock_mode(t, options_, password_, 0); co_return;
        case Firmware::vnish: {
            VnishWeb web(t, password_);
            co_await web.post_ok("/api/v1/mining/start");
            co_return;
        }
        case Firmware::generic: break;
    }
    unsupported(identity_, "resuming mining");
}

asio::awaitable<void> Miner::reboot(std::optional<std::chrono::milliseconds> timeout) const {
    const Target t{identity_.ip, options_, deadline_after(timeout, options_.control_timeout)};
    switch (identity_.firmware) {
        case Firmware::stock: {
            StockWeb web(t, options_.antminer_web_user, password_);
            // The script answers with the text "Status 200", not JSON; the HTTP status is what counts.
            HttpReply reply = co_await web.request("POST", "/cgi-bin/reboot.cgi");
            if (reply.status != 200) {
                throw MinerError(ErrorKind::protocol, t.web_at("/cgi-bin/reboot.cgi") + ": HTTP " + std::to_string(reply.status));
            }
            co_return;
        }
        case Firmware::vnish: {
            VnishWeb web(t, password_);
            co_await web.post_ok("/api/v1/system/reboot");
            co_return;
        }
        case Firmware::generic: break;
    }
    unsupported(identity_, "reboot");
}

asio::awaitable<void> Miner::set_fault_light(bool on, std::optional<std::chrono::milliseconds> timeout) const {
    const Target t{identity_.ip, options_, deadline_after(timeout, options_.control_timeout)};
    switch (identity_.firmware) {
        case Firmware::stock: {
            StockWeb web(t, options_.antminer_web_user, password_);
            json request = json::object();
            // The flag goes as the strings "true" or "false", not as a JSON bool.
            request["blink"] = on ? "true" : "false";
            const json reply = co_await web.post_json("/cgi-bin/blink.cgi", request);
            const std::string code = get_string(reply, "code").value_or("");
            // The reply code must match the requested state: B000 after switching on, B100 after
            // switching off.
            if (code != (on ? "B000" : "B100")) {
                throw MinerError(ErrorKind::protocol, t.web_at("/cgi-bin/blink.cgi") + ": unexpected answer code \"" + code + "\"");
            }
            co_return;
        }
        case Firmware::vnish: {
            VnishWeb web(t, password_);
            // find-miner toggles; switch only when the current state differs.
            const json status = co_await web.get_json("/api/v1/status");
            // A missing find_miner flag counts as off, so asking for off in that case sends
            // nothing.
            if (get_bool(status, "find_miner").value_or(false) == on) co_return;
            HttpReply reply = co_await web.call("POST", "/api/v1/find-miner", std::string(), true);
            if (reply.status != 200) {
                throw MinerError(ErrorKind::protocol, t.web_at("/api/v1/find-miner") + ": HTTP " + std::to_string(reply.status));
            }
            const json after = co_await web.get_json("/api/v1/status");
            // A missing flag after the toggle counts as not switched, e.g. on = true with no flag
            // gives false and fails.
            if (get_bool(after, "find_miner").value_or(!on) != on) {
                throw MinerError(ErrorKind::protocol, t.web_at("/api/v1/find-miner") + ": locate LED did not switch");
            }
            co_return;
        }
        case Firmware::generic: break;
    }
    unsupported(identity_, "the locate LED");
}

asio::awaitable<std::optional<Miner>> get_miner(std::string ip, ClientOptions options,
                                                std::optional<std::string> password) {
    check_ipv4(ip);
    // The look-up can only need a password for the stock model page, so it derives the stock
    // default. The VNish probes it makes are unauthenticated.
    const std::string pw = effective_password(options, Firmware::stock, password);
    LookupResult r = co_await lookup(ip, options, pw);
    if (!r.identity) co_return std::nullopt;
    // The caller's own password is passed on, not pw, so the constructor derives the default of
    // the firmware actually found. A VNish miner looked up without a password therefore gets
    // vnish_web_password instead of the stock default.
    co_return Miner(std::move(*r.identity), std::move(options), std::move(password));
}

asio::awaitable<Miner> find_miner(std::string ip, ClientOptions options, std::optional<std::string> password) {
    check_ipv4(ip);
    const std::string pw = effective_password(options, Firmware::stock, password);
    LookupResult r = co_await lookup(ip, options, pw);
    if (!r.identity) {
        // The kind of the last failed probe is kept, e.g. timeout when the RPC never answered in
        // time.
        throw MinerError(r.kind, r.why.empty() ? "no supported miner answers at " + ip : r.why);
    }
    co_return Miner(std::move(*r.identity), std::move(options), std::move(password));
}

}  // namespace kelvan::miner_client
