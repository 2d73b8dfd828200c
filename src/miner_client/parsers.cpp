/*
 * Turns miner replies (JSON from the CGMiner-style RPC, the stock web pages and the REST-style
 * endpoints behind the apply_vnish_* functions) into one MinerReading. fingerprint_version runs
 * first and fills the identity that later steps read: apply_rpc_stats looks up the model's board
 * and chip shape, and apply_system_info and apply_vnish_summary only fill a model when it is still
 * empty. Each apply_* function writes only the fields its source supplies, so call order decides
 * which source wins for shared fields such as uptime, hashrate, fans and hashboards.
 * finish_reading runs last to derive percentages, averages and defaults from whatever was
 * gathered.
 */
#include "miner_client/parsers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace kelvan::miner_client {
namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative char values other
// than EOF. Length is preserved, so indexes found in the result also apply to the input.
std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Drops everything from the first " (" and then any trailing spaces, so "Model X (note)" becomes
// "Model X". A type with no " (" comes back with only trailing spaces removed.
std::string strip_suffix(const std::string& type) {
    auto pos = type.find(" (");
    std::string m = pos == std::string::npos ? type : type.substr(0, pos);
    while (!m.empty() && m.back() == ' ') m.pop_back();
    return m;
}

// "73-45-64-65" → the highest reading (0 means no sensor).
std::optional<int> max_of_dashed(const json& obj, const std::string& key) {
    // A plain number is also accepted. It is rounded, and 0 or negative means no sensor.
    auto s = get_string(obj, key);
    if (!s) {
        auto n = get_number(obj, key);
        if (n && *n > 0) return static_cast<int>(std::lround(*n));
        return std::nullopt;
    }
    std::optional<int> best;
    std::size_t pos = 0;
    // Splits on '-' and keeps the largest part that parses fully as a base-10 integer in 1..999.
    // "73--0-1200" yields 73, because the empty part, the 0 and the 1200 are all skipped. If no
    // part qualifies, the result is nullopt, not 0.
    while (pos < s->size()) {
        std::size_t end = std::min(s->find('-', pos), s->size());
        std::string part = s->substr(pos, end - pos);
        char* e = nullptr;
        long v = std::strtol(part.c_str(), &e, 10);
        if (!part.empty() && e && *e == '\0' && v > 0 && v < 1000) {
            best = std::max(best.value_or(0), static_cast<int>(v));
        }
        pos = end + 1;
    }
    return best;
}

// Returns the factor that turns a rate in the given unit into GH/s, matching only the leading
// letters without regard to case. "TH/s" gives 1000, so 95.5 becomes 95500. An absent or
// unrecognised unit is taken as GH/s.
double unit_to_ghs(const std::optional<std::string>& unit) {
    if (!unit) return 1.0;
    const std::string u = upper(*unit);
    if (u.rfind("TH", 0) == 0) return 1000.0;
    if (u.rfind("MH", 0) == 0) return 0.001;
    if (u.rfind("KH", 0) == 0) return 0.000001;
    return 1.0;
}

const json* section(const json& reply, const char* name) {
    return get_array(reply, name);
}

}  // namespace

// STATUS may arrive as an array of objects or as a single object. Both shapes are tried, and
// nullopt means neither is present.
std::optional<std::string> rpc_status(const json& reply) {
    if (const json* st = first_object(reply, "STATUS")) return get_string(*st, "STATUS");
    if (const json* st = get_object(reply, "STATUS")) return get_string(*st, "STATUS");
    return std::nullopt;
}

// Same lookup as rpc_status, but a missing message becomes an empty string instead of nullopt.
std::string rpc_message(const json& reply) {
    if (const json* st = first_object(reply, "STATUS")) return get_string(*st, "Msg").value_or("");
    if (const json* st = get_object(reply, "STATUS")) return get_string(*st, "Msg").value_or("");
    return {};
}

// In a reply that combines several commands, each command's result sits under its own name. It is
// accepted either directly as an object or as an array whose first element is an object. Anything
// else yields nullptr.
const json* joined_part(const json& joined, std::string_view command) {
    if (!joined.is_object()) return nullptr;
    auto it = joined.find(command);
    if (it == joined.end()) return nullptr;
    if (it->is_object()) return &*it;
    if (it->is_array() && !it->empty() && (*it)[0].is_object()) return &(*it)[0];
    return nullptr;
}

std::optional<RpcFingerprint> fingerprint_version(const json& reply) {
    const json* v = first_object(reply, "VERSION");
    if (!v) return std::nullopt;
    RpcFingerprint f;
    // Markers are searched in the whole upper-cased reply, not only in Type, so a marker in any
    // field (for example a version string) decides the firmware.
    const std::string text = upper(reply.dump());
    const std::string type = get_string(*v, "Type").value_or("");
    f.api_version = get_string(*v, "API");
    // Records whether Type carried a parenthesised suffix before that suffix is stripped for the
    // model.
    f.suffixed_model = type.find(" (") != std::string::npos;
    f.model = strip_suffix(type);
    struct Marker {
        const char* marker;
        const char* make;
        const char* firmware;
    };
    // Firmware markers before the plain "ANTMINER": custom firmware keeps "Antminer" in Type.
    static constexpr std::array<Marker, 9> markers{{
        {"HIVEON", "Antminer", "Hiveon"},
        {"BOSMINER", "Antminer", "Braiins OS"},
        {"BOSER", "Antminer", "Braiins OS"},
        {"BTMINER", "WhatsMiner", "BTMiner"},
        {"BITMICRO", "WhatsMiner", "BTMiner"},
        {"LUXMINER", "Antminer", "LuxOS"},
        {"KAONSU", "Antminer", "Marathon"},
        {"RWGLR", "Antminer", "MSKminer"},
        {"AVALON", "Avalon", "cgminer"},
    }};
    // This check precedes the marker table, so a reply containing both this marker and a table
    // marker is classed as this firmware.
    if (text.find("VNISH") != std::string::npos) {
        f.firmware = Firmware::vnish;
        f.make = "Antminer";
        f.firmware_name = "VNish";
        // "Antminer S19 (Vnish 1.2.6)": the version follows the firmware name.
        auto pos = upper(type).find("(VNISH ");
        if (pos != std::string::npos) {
            // pos was found in the upper-cased copy. Because upper keeps the length, the same
            // offset is valid in type, and 7 skips the "(VNISH " prefix. Without a closing ')' the
            // rest of the string is kept.
            std::string ver = type.substr(pos + 7);
            if (auto close = ver.find(')'); close != std::string::npos) ver.resize(close);
            if (!ver.empty()) f.firmware_version = ver;
        }
        return f;
    }
    // The first matching entry in table order wins, so earlier entries take precedence when a
    // reply contains several markers.
    for (const auto& m : markers) {
        if (text.find(m.marker) != std::string::npos) {
            f.firmware = Firmware::generic;
            f.make = m.make;
            f.firmware_name = m.firmware;
            if (f.model.empty()) {
                // Only when Type gave no model: PROD is tried, then MODEL, and finally the make
                // from the table.
                f.model = get_string(*v, "PROD").value_or(get_string(*v, "MODEL").value_or(m.make));
            }
            f.firmware_version = get_string(*v, "CGMiner");
            return f;
        }
    }
    // Reached only when no firmware marker occurs anywhere in the reply. For this branch the build
    // time in CompileTime serves as the firmware version.
    if (upper(type).find("ANTMINER") != std::string::npos) {
        f.firmware = Firmware::stock;
        f.make = "Antminer";
        f.firmware_name = "Stock";
        if (auto ct = get_string(*v, "CompileTime")) f.firmware_version = *ct;
        return f;
    }
    // Any other CGMiner-compatible program: readings only.
    f.firmware = Firmware::generic;
    // The make is the first word of the model, for example "Foo" from "Foo X1". An empty model
    // gives "Unknown", and the model itself then falls back to PROD.
    f.make = f.model.empty() ? "Unknown" : f.model.substr(0, f.model.find(' '));
    if (f.model.empty()) f.model = get_string(*v, "PROD").value_or("Unknown");
    // A BMMiner field marks the bmminer program and supplies its version; otherwise the CGMiner
    // field is used.
    if (get_string(*v, "BMMiner")) {
        f.firmware_name = "bmminer";
        f.firmware_version = get_string(*v, "BMMiner");
    } else {
        f.firmware_name = "cgminer";
        f.firmware_version = get_string(*v, "CGMiner");
    }
    return f;
}

void apply_rpc_summary(const json& reply, MinerReading& r) {
    const json* s = first_object(reply, "SUMMARY");
    if (!s) return;
    // Order of preference is the 5-second GH/s rate, then the 5-second MH/s rate, then the
    // averages. MH/s is divided by 1000, so "MHS 5s" of 95000000 gives 95000 GH/s.
    if (auto v = get_number(*s, "GHS 5s")) {
        r.hashrate = *v;
    } else if (auto m = get_number(*s, "MHS 5s")) {
        r.hashrate = *m / 1000.0;
    } else if (auto a = get_number(*s, "GHS av")) {
        r.hashrate = *a;
    } else if (auto ma = get_number(*s, "MHS av")) {
        r.hashrate = *ma / 1000.0;
    }
    // A negative Elapsed is ignored and leaves uptime as it was.
    if (auto e = get_integer(*s, "Elapsed"); e && *e >= 0) r.uptime = *e;
}

void apply_rpc_stats(const json& reply, MinerReading& r) {
    const json* arr = section(reply, "STATS");
    if (!arr) return;
    // The driver block is the element with chain or fan keys (index 1 on Antminer).
    const json* d = nullptr;
    // The first object carrying any of these keys is taken as the driver block. Elements without
    // them (such as a version header) are skipped, and without such a block nothing is changed.
    for (const auto& item : *arr) {
        if (item.is_object() && (item.contains("chain_acn1") || item.contains("fan_num") ||
                                 item.contains("chain_rate1"))) {
            d = &item;
            break;
        }
    }
    if (!d) return;
    const double unit = unit_to_ghs(get_string(*d, "rate_unit"));
    // Uptime and hashrate are taken here only if the summary did not already set them, so
    // apply_rpc_summary should run first for its values to win.
    if (!r.uptime) {
        if (auto e = get_integer(*d, "Elapsed"); e && *e >= 0) r.uptime = *e;
    }
    if (!r.hashrate) {
        if (auto t = get_number(*d, "total rate")) r.hashrate = *t * unit;
        else if (auto t2 = get_number(*d, "total_rate")) r.hashrate = *t2 * unit;
        else if (auto g = get_number(*d, "GHS 5s")) r.hashrate = *g;
    }
    // Ideal rates are in the block's rate_unit, as are the measured totals, and are converted to
    // GH/s with the same factor.
    if (auto ideal = get_number(*d, "total_rateideal"); ideal && *ideal > 0) r.expected_hashrate = *ideal * unit;

    // model_shape matches exact upper-case names, so a model that was not suffix-stripped or is
    // unlisted gets no shape.
    auto shape = model_shape(upper(r.identity.model));
    // Fans: fan1..fanN; fan_num says how many are installed.
    const auto fan_num = get_integer(*d, "fan_num");
    // fan_num is clamped to 0..16. Each slot up to it yields a FanReading, even when its fanN
    // value is absent or outside 0..99999, in which case the speed stays unset.
    const int fan_slots = static_cast<int>(std::clamp<long long>(fan_num.value_or(0), 0, 16));
    r.fans.clear();
    for (int i = 1; i <= fan_slots; ++i) {
        FanReading f;
        if (auto rpm = get_integer(*d, "fan" + std::to_string(i)); rpm && *rpm >= 0 && *rpm < 100000) {
            f.speed = static_cast<int>(*rpm);
        }
        r.fans.push_back(f);
    }
    // A known shape fixes the expected fan count even if the reply reports fewer slots. Otherwise
    // the reported slot count is used.
    r.expected_fans = shape ? std::optional<int>(shape->fans) : std::optional<int>(fan_slots);

    // Chains: slots that exist in the reply; a known model fixes how many slots are real,
    // so an empty slot within that count is a missing board rather than an unused one.
    int last_slot = 0;
    // last_slot is the highest index present, so with keys for 1, 2 and 4 it is 4, and slot 3
    // becomes a board with no readings.
    for (int i = 1; i <= 16; ++i) {
        const std::string n = std::to_string(i);
        if (d->contains("chain_acn" + n) || d->contains("chain_rate" + n)) last_slot = i;
    }
    // With a shape, exactly that many boards are produced even if the reply lists more or fewer
    // slots.
    const int slots = shape ? shape->boards : last_slot;
    r.hashboards.clear();
    long long total_chips = 0;
    bool any_chip_count = false;
    for (int i = 1; i <= slots; ++i) {
        const std::string n = std::to_string(i);
        BoardReading b;
        b.slot = i - 1;
        b.expected_chips = shape ? shape->chips_per_board : 0;
        // Chip counts outside 0..99999 are ignored. Only accepted counts add to the running total.
        if (auto acn = get_integer(*d, "chain_acn" + n); acn && *acn >= 0 && *acn < 100000) {
            b.chips = static_cast<int>(*acn);
            total_chips += *acn;
            any_chip_count = true;
        }
        if (auto rate = get_number(*d, "chain_rate" + n)) b.hashrate = *rate * unit;
        if (auto ideal = get_number(*d, "chain_rateideal" + n); ideal && *ideal > 0) b.expected_hashrate = *ideal * unit;
        // The PCB temperature key is tried first, then the generic one, and each is reduced to its
        // highest dashed reading.
        b.temp = max_of_dashed(*d, "temp_pcb" + n);
        if (!b.temp) b.temp = max_of_dashed(*d, "temp" + n);
        b.chip_temp = max_of_dashed(*d, "temp_chip" + n);
        if (!b.chip_temp) b.chip_temp = max_of_dashed(*d, "temp2_" + n);
        if (auto hw = get_integer(*d, "chain_hw" + n)) b.hw_errors = *hw;
        if (auto fr = get_number(*d, "freq_avg" + n); fr && *fr > 0) b.frequency = *fr;
        else if (auto fr2 = get_number(*d, "freq" + n); fr2 && *fr2 > 0) b.frequency = *fr2;
        if (auto acs = get_string(*d, "chain_acs" + n)) {
            // Each 'x' in the chip status string counts as one bad chip, so "oooxoox" gives 2.
            b.bad_chips = static_cast<int>(std::count(acs->begin(), acs->end(), 'x'));
        }
        // A board with no chip count, or a count of 0, is missing. It is active only if present
        // and hashing above 0.
        b.missing = !b.chips || *b.chips == 0;
        b.active = !b.missing && b.hashrate.value_or(0) > 0;
        r.hashboards.push_back(b);
    }
    if (any_chip_count) r.total_chips = total_chips;
    // A non-negative total_acn replaces the per-board sum.
    if (auto tacn = get_integer(*d, "total_acn"); tacn && *tacn >= 0) r.total_chips = *tacn;
    if (shape) {
        r.expected_hashboards = shape->boards;
        r.expected_chips = shape->boards * shape->chips_per_board;
    } else if (slots > 0) {
        r.expected_hashboards = slots;
    }
}

void apply_rpc_pools(const json& reply, MinerReading& r) {
    const json* arr = section(reply, "POOLS");
    if (!arr) return;
    r.pools.clear();
    int position = 0;
    // Non-object entries are skipped and do not advance position, so a missing POOL index falls
    // back to the count of object entries seen before it.
    for (const auto& p : *arr) {
        if (!p.is_object()) continue;
        PoolReading pr;
        pr.index = static_cast<int>(get_integer(p, "POOL").value_or(position));
        ++position;
        if (auto url = get_string(p, "URL"); url && !url->empty()) pr.url = url;
        if (auto user = get_string(p, "User"); user && !user->empty()) pr.user = user;
        pr.accepted = get_integer(p, "Accepted").value_or(0);
        pr.rejected = get_integer(p, "Rejected").value_or(0);
        pr.get_failures = get_integer(p, "Get Failures").value_or(0);
        pr.remote_failures = get_integer(p, "Remote Failures").value_or(0);
        pr.status = get_string(p, "Status");
        // Only the exact status "Alive" counts as alive.
        pr.alive = pr.status && (*pr.status == "Alive");
        pr.active = get_bool(p, "Stratum Active").value_or(false);
        pr.pool_rejected_percent = get_number(p, "Pool Rejected%");
        pr.pool_stale_percent = get_number(p, "Pool Stale%");
        // A second key spelling is read when the first is absent.
        if (!pr.pool_stale_percent) pr.pool_stale_percent = get_number(p, "Pool Stale%%");
        r.pools.push_back(std::move(pr));
    }
}

void apply_system_info(const json& info, MinerReading& r) {
    if (!info.is_object()) return;
    // Empty strings and the literal "Unknown" are treated as absent, so they never overwrite
    // values taken from other sources.
    auto nonempty = [&](const char* key) -> std::optional<std::string> {
        auto v = get_string(info, key);
        if (!v || v->empty() || *v == "Unknown") return std::nullopt;
        return v;
    };
    if (auto m = nonempty("macaddr")) r.mac = m;
    if (auto h = nonempty("hostname")) r.hostname = h;
    if (auto s = nonempty("serinum")) r.serial_number = s;
    if (auto fw = nonempty("system_filesystem_version")) r.fw_ver = fw;
    // Only fills an empty model, so an identity from fingerprint_version is kept.
    if (auto t = nonempty("minertype"); t && r.identity.model.empty()) r.identity.model = strip_suffix(*t);
}

std::optional<int> stock_work_mode(const json& conf) {
    // bitmain-work-mode takes precedence over miner-mode when both are present.
    if (auto m = get_integer(conf, "bitmain-work-mode")) return static_cast<int>(*m);
    if (auto m = get_integer(conf, "miner-mode")) return static_cast<int>(*m);
    return std::nullopt;
}

void apply_miner_conf(const json& conf, MinerReading& r) {
    if (!conf.is_object()) return;
    MinerConfig c;
    PoolGroup group;
    // One group named "Primary" is always added, even when the conf has no usable pools.
    group.name = "Primary";
    if (const json* pools = get_array(conf, "pools")) {
        for (const auto& p : *pools) {
            if (!p.is_object()) continue;
            PoolConfig pc;
            pc.url = get_string(p, "url").value_or("");
            pc.user = get_string(p, "user").value_or("");
            pc.password = get_string(p, "pass").value_or("");
            // Entries with both url and user empty are dropped. An entry with only one of them is
            // kept.
            if (pc.url.empty() && pc.user.empty()) continue;
            group.pools.push_back(std::move(pc));
        }
    }
    c.pool_groups.push_back(std::move(group));
    const bool manual = get_bool(conf, "bitmain-fan-ctrl").value_or(false);
    const auto pwm = get_integer(conf, "bitmain-fan-pwm");
    // Manual control with PWM 0 is read as immersion; manual with any other PWM is a manual speed
    // clamped to 0..100; without manual control the mode is normal.
    if (manual && pwm && *pwm == 0) {
        c.fan_mode.mode = "immersion";
    } else if (manual) {
        c.fan_mode.mode = "manual";
        if (pwm) c.fan_mode.speed = static_cast<int>(std::clamp<long long>(*pwm, 0, 100));
    } else {
        c.fan_mode.mode = "normal";
    }
    const auto mode = stock_work_mode(conf);
    // Modes 1, 2 and 3 map to sleep, high and low. A missing mode or any other value maps to
    // normal.
    switch (mode.value_or(0)) {
        case 1: c.mining_mode = "sleep"; break;
        case 2: c.mining_mode = "high"; break;
        case 3: c.mining_mode = "low"; break;
        default: c.mining_mode = "normal"; break;
    }
    // Sleep and mining flags are set only when a mode was found, so values from other sources are
    // otherwise kept.
    if (mode) {
        r.is_sleep = *mode == 1;
        r.is_mining = *mode != 1;
    }
    r.config = std::move(c);
}

void apply_web_summary(const json& summary, MinerReading& r) {
    const json* s = first_object(summary, "SUMMARY");
    if (!s) return;
    const json* items = get_array(*s, "status");
    if (!items) return;
    for (const auto& item : *items) {
        if (!item.is_object()) continue;
        const std::string status = get_string(item, "status").value_or("");
        // "s" is healthy; an empty status was seen for fans on fanless hydro units.
        if (status.empty() || status == "s") continue;
        ReportedError e;
        const std::string type = get_string(item, "type").value_or("");
        const std::string msg = get_string(item, "msg").value_or("");
        // The message is msg if present, else "<type> fault", else "unknown fault". A code of "0"
        // is dropped.
        e.message = !msg.empty() ? msg : (type.empty() ? std::string("unknown fault") : type + " fault");
        if (auto code = get_string(item, "code"); code && *code != "0") e.code = code;
        r.errors.push_back(std::move(e));
    }
}

void apply_web_stats(const json& stats, MinerReading& r) {
    const json* s = first_object(stats, "STATS");
    if (!s) return;
    // Wattage outside (0, 1e6) and ambient temperature outside (-100, 200) are ignored; accepted
    // values are rounded.
    if (auto w = get_number(*s, "watt"); w && *w > 0 && *w < 1e6) r.wattage = static_cast<int>(std::lround(*w));
    if (auto t = get_number(*s, "ambient_temp"); t && *t > -100 && *t < 200) {
        r.env_temp = static_cast<int>(std::lround(*t));
    }
}

// Parses "[N days,] H:M[:S]" into seconds. "3 days, 4:05:06" gives 3*86400 + 4*3600 + 5*60 + 6 =
// 273906. A single field counts as minutes, so "17" gives 1020, and "2 days" alone gives 172800.
// Any field with characters other than digits and spaces makes the whole result nullopt, as does
// empty text.
std::optional<long long> parse_uptime_text(std::string_view text) {
    long long days = 0;
    std::string rest(text);
    if (auto pos = rest.find("day"); pos != std::string::npos) {
        // atoll reads the leading number before "day". If there is no comma after it, nothing but
        // the days remains.
        days = std::atoll(rest.substr(0, pos).c_str());
        auto comma = rest.find(',', pos);
        rest = comma == std::string::npos ? std::string{} : rest.substr(comma + 1);
    }
    std::array<long long, 3> parts{};
    int count = 0;
    std::size_t pos = 0;
    while (pos <= rest.size() && count < 3) {
        std::size_t end = std::min(rest.find(':', pos), rest.size());
        std::string part = rest.substr(pos, end - pos);
        part.erase(0, part.find_first_not_of(' '));
        if (part.empty() || part.find_first_not_of("0123456789 ") != std::string::npos) {
            // An empty time part is allowed only right after a positive day count, as in "2 days".
            if (count == 0 && days > 0 && part.empty()) break;
            return std::nullopt;
        }
        parts[count++] = std::atoll(part.c_str());
        pos = end + 1;
        // Stops once the last field is consumed. Without this, pos would step past the end and the
        // loop condition would decide the exit.
        if (end == rest.size()) break;
    }
    long long seconds = days * 86400;
    if (count == 2) seconds += parts[0] * 3600 + parts[1] * 60;
    else if (count == 3) seconds += parts[0] * 3600 + parts[1] * 60 + parts[2];
    else if (count == 1) seconds += parts[0] * 60;
    return seconds;
}

void apply_vnish_info(const json& info, MinerReading& r) {
    if (!info.is_object()) return;
    // Unlike the RPC sources, the model here is overwritten even when already set.
    if (auto m = get_string(info, "miner"); m && !m->empty()) r.identity.model = strip_suffix(*m);
    if (auto v = get_string(info, "fw_version")) r.fw_ver = v;
    if (auto s = get_string(info, "serial"); s && !s->empty()) r.serial_number = s;
    // Only the exact value "scrypt" gives Scrypt; any other value gives SHA256.
    // apply_vnish_summary reads this to scale hashrates, so this must run first.
    if (auto a = get_string(info, "algorithm")) r.algo = (*a == "scrypt") ? "Scrypt" : "SHA256";
    if (const json* sys = get_object(info, "system")) {
        if (auto up = get_string(*sys, "uptime")) {
            // Uptime is left unchanged when the text does not parse.
            if (auto secs = parse_uptime_text(*up)) r.uptime = *secs;
        }
        if (const json* net = get_object(*sys, "network_status")) {
            if (auto mac = get_string(*net, "mac"); mac && !mac->empty()) r.mac = mac;
            if (auto h = get_string(*net, "hostname"); h && !h->empty()) r.hostname = h;
        }
    }
}

void apply_vnish_status(const json& status, MinerReading& r) {
    if (!status.is_object()) return;
    if (auto light = get_bool(status, "find_miner")) r.fault_light = light;
    if (auto state = get_string(status, "miner_state")) {
        // Only "stopped" is sleep. The listed startup and tuning states count as mining, and any
        // other state sets both flags false.
        r.is_sleep = *state == "stopped";
        r.is_mining = *state == "mining" || *state == "auto-tuning" || *state == "starting" ||
                      *state == "initializing";
        if (*state == "failure") {
            std::string text = get_string(status, "description").value_or("");
            // A failure adds one error, using the description or "miner failure", and carries
            // failure_code as its code.
            r.errors.push_back({text.empty() ? std::string("miner failure") : text, get_string(status, "failure_code")});
        }
    }
}

void apply_vnish_summary(const json& summary, MinerReading& r) {
    const json* m = get_object(summary, "miner");
    if (!m) return;
    double unit = 1.0;  // hr_* are in /info.hr_measure; GH/s on SHA-256, which we report in
    // For Scrypt the factor is 0.001, so a value of 9500 is stored as 9.5.
    if (r.algo && *r.algo == "Scrypt") unit = 0.001;
    if (auto hr = get_number(*m, "hr_realtime")) r.hashrate = *hr * unit;
    // The nominal rate is preferred, and the stock rate is used only when nominal is missing or
    // not positive.
    if (auto nom = get_number(*m, "hr_nominal"); nom && *nom > 0) r.expected_hashrate = *nom * unit;
    else if (auto stock = get_number(*m, "hr_stock"); stock && *stock > 0) r.expected_hashrate = *stock * unit;
    if (auto w = get_number(*m, "power_consumption"); w && *w >= 0 && *w < 1e6) r.wattage = static_cast<int>(std::lround(*w));
    if (auto e = get_number(*m, "power_efficiency"); e && *e > 0) r.efficiency = *e;
    if (auto mt = get_string(*m, "miner_type"); mt && r.identity.model.empty()) r.identity.model = strip_suffix(*mt);

    if (const json* cooling = get_object(*m, "cooling")) {
        // Fans are replaced only when a cooling object exists. Each fan object yields one reading,
        // and a fan reported "lost" also adds an error naming its id, or "?" when there is no id.
        r.fans.clear();
        if (const json* fans = get_array(*cooling, "fans")) {
            for (const auto& f : *fans) {
                if (!f.is_object()) continue;
                FanReading fr;
                if (auto rpm = get_integer(f, "rpm"); rpm && *rpm >= 0 && *rpm < 100000) fr.speed = static_cast<int>(*rpm);
                if (auto mx = get_integer(f, "max_rpm"); mx && *mx > 0 && *mx < 100000) fr.max_speed = static_cast<int>(*mx);
                if (get_string(f, "status").value_or("") == "lost") {
                    r.errors.push_back({"Fan " + get_string(f, "id").value_or("?") + " lost", std::nullopt});
                }
                r.fans.push_back(fr);
            }
        }
        if (auto n = get_integer(*cooling, "fan_num"); n && *n >= 0 && *n < 64) r.expected_fans = static_cast<int>(*n);
    }
    if (const json* chains = get_array(*m, "chains")) {
        r.hashboards.clear();
        int position = 0;
        for (const auto& c : *chains) {
            if (!c.is_object()) continue;
            BoardReading b;
            auto id = get_integer(c, "id");
            // Ids 1..63 map to slot id-1. Any other or missing id uses the position among object
            // entries.
            b.slot = id && *id >= 1 && *id < 64 ? static_cast<int>(*id - 1) : position;
            ++position;
            if (auto hr = get_number(c, "hashrate_rt")) b.hashrate = *hr * unit;
            if (auto hi = get_number(c, "hashrate_ideal"); hi && *hi > 0) b.expected_hashrate = *hi * unit;
            if (const json* pcb = get_object(c, "pcb_temp")) {
                if (auto t = get_number(*pcb, "max"); t && *t > 0 && *t < 1000) b.temp = static_cast<int>(std::lround(*t));
            }
            if (const json* chip = get_object(c, "chip_temp")) {
                if (auto t = get_number(*chip, "max"); t && *t > 0 && *t < 1000) b.chip_temp = static_cast<int>(std::lround(*t));
            }
            // Voltage is divided by 1000, so 1350 becomes 1.35.
            if (auto mv = get_number(c, "voltage"); mv && *mv > 0) b.voltage = *mv / 1000.0;
            if (auto fr = get_number(c, "frequency"); fr && *fr > 0) b.frequency = *fr;
            if (auto hw = get_integer(c, "hw_errors")) b.hw_errors = *hw;
            if (const json* cs = get_object(c, "chip_statuses")) {
                if (auto red = get_integer(*cs, "red"); red && *red >= 0) b.bad_chips = static_cast<int>(*red);
            }
            std::string state;
            if (const json* st = get_object(c, "status")) {
                state = get_string(*st, "state").value_or("");
                if (state == "failure") {
                    std::string d = get_string(*st, "description").value_or("");
                    r.errors.push_back({"Chain " + std::to_string(b.slot + 1) + ": " + (d.empty() ? "failure" : d),
                                        std::nullopt});
                }
            }
            // Only "disconnected" and "disabled" mark a board missing, and only "mining" marks it
            // active. A board with no status is neither.
            b.missing = state == "disconnected" || state == "disabled";
            b.active = state == "mining";
            r.hashboards.push_back(b);
        }
    }
    // Configuration as far as the open API shows it: user pools, fan mode, sleep.
    MinerConfig c;
    PoolGroup group;
    group.name = "Primary";
    // The pool readings are cleared even if the summary has no pools array.
    r.pools.clear();
    if (const json* pools = get_array(*m, "pools")) {
        int position = 0;
        for (const auto& p : *pools) {
            if (!p.is_object()) continue;
            const std::string type = get_string(p, "pool_type").value_or("UserPool");
            // The firmware's own fee pools are not the operator's pools.
            if (type == "DevFee" || type == "Refund") continue;
            PoolReading pr;
            pr.index = static_cast<int>(get_integer(p, "id").value_or(position));
            // position advances only for kept pools, so skipped fee pools do not shift the
            // fallback index.
            ++position;
            if (auto url = get_string(p, "url"); url && !url->empty()) pr.url = url;
            if (auto user = get_string(p, "user"); user && !user->empty()) pr.user = user;
            pr.accepted = get_integer(p, "accepted").value_or(0);
            pr.rejected = get_integer(p, "rejected").value_or(0);
            pr.status = get_string(p, "status");
            const std::string st = pr.status.value_or("");
            pr.alive = st == "active" || st == "working";
            pr.active = st == "active";
            // The config copy carries url and user but an empty password.
            group.pools.push_back({pr.url.value_or(""), pr.user.value_or(""), ""});
            r.pools.push_back(std::move(pr));
        }
    }
    c.pool_groups.push_back(std::move(group));
    if (const json* cooling = get_object(*m, "cooling")) {
        if (const json* settings = get_object(*cooling, "settings")) {
            // A missing mode counts as "auto". Any mode starting with "immers" is immersion, and
            // anything else other than "manual" is normal.
            const std::string mode = get_string(*settings, "mode").value_or("auto");
            if (mode == "manual") c.fan_mode.mode = "manual";
            else if (mode.rfind("immers", 0) == 0) c.fan_mode.mode = "immersion";
            else c.fan_mode.mode = "normal";
        }
        // fan_duty becomes the fan speed only in manual mode, clamped to 0..100.
        if (auto duty = get_integer(*cooling, "fan_duty"); duty && c.fan_mode.mode == "manual") {
            c.fan_mode.speed = static_cast<int>(std::clamp<long long>(*duty, 0, 100));
        }
    }
    if (const json* ms = get_object(*m, "miner_status")) {
        // Embedded status is applied only if sleep state is still unset, so a status applied
        // earlier by a separate call is not overridden.
        if (!r.is_sleep) apply_vnish_status(*ms, r);
    }
    // Unless the reading is in sleep, the mining mode is reported as "normal"; no other modes are
    // derived here.
    c.mining_mode = r.is_sleep.value_or(false) ? "sleep" : "normal";
    r.config = std::move(c);
}

void apply_vnish_chains(const json& chains, MinerReading& r) {
    // Accepts a bare array, or an object holding the array under "chains" or "boards".
    const json* arr = chains.is_array() ? &chains : get_array(chains, "chains");
    if (!arr) arr = get_array(chains, "boards");
    if (!arr) return;
    long long total = 0;
    bool any = false;
    for (const auto& c : *arr) {
        if (!c.is_object()) continue;
        auto id = get_integer(c, "id");
        const json* chips = get_array(c, "chips");
        // Entries need both an id and a chips array. Such entries count toward the total even when
        // no existing board has a matching slot.
        if (!id || !chips) continue;
        // Boards must already exist, for example from apply_vnish_summary. The chip count is the
        // length of the chips array, and an empty array marks the board missing.
        for (auto& b : r.hashboards) {
            if (b.slot == *id - 1) {
                b.chips = static_cast<int>(chips->size());
                if (chips->empty()) b.missing = true;
            }
        }
        total += static_cast<long long>(chips->size());
        any = true;
    }
    if (any) r.total_chips = total;
}

std::optional<ModelShape> model_shape(std::string_view model) {
    struct Entry {
        const char* name;
        ModelShape shape;
    };
    // Chips per board as built by the maker; used to tell a missing board or chip from an
    // unused slot. Unknown models simply get no expectation.
    static constexpr std::array<Entry, 18> table{{
        {"ANTMINER S9", {3, 63, 2}},
        {"ANTMINER S17", {3, 48, 4}},
        {"ANTMINER S17 PRO", {3, 48, 4}},
        {"ANTMINER S19", {3, 76, 4}},
        {"ANTMINER S19 PRO", {3, 114, 4}},
        {"ANTMINER S19J", {3, 114, 4}},
        {"ANTMINER S19J PRO", {3, 126, 4}},
        {"ANTMINER S19K PRO", {3, 77, 4}},
        {"ANTMINER S19 XP", {3, 110, 4}},
        {"ANTMINER S19 XP HYD.", {3, 110, 0}},
        {"ANTMINER T19", {3, 76, 4}},
        {"ANTMINER S21", {3, 108, 4}},
        {"ANTMINER S21 PRO", {3, 65, 4}},
        {"ANTMINER S21 XP", {3, 91, 4}},
        {"ANTMINER S21 HYD.", {3, 108, 0}},
        {"ANTMINER T21", {3, 108, 4}},
        {"ANTMINER L7", {4, 120, 4}},
        {"ANTMINER L9", {3, 120, 4}},
    }};
    // Exact, case-sensitive comparison: the caller must upper-case the model and strip any suffix
    // first.
    for (const auto& e : table) {
        if (model == e.name) return e.shape;
    }
    return std::nullopt;
}

void finish_reading(MinerReading& r) {
    // The hashrate is compared with the expected rate in the same unit, so 95000 of 100000 gives
    // 95.0.
    if (r.hashrate && r.expected_hashrate && *r.expected_hashrate > 0) {
        r.percent_expected_hashrate = *r.hashrate / *r.expected_hashrate * 100.0;
    }
    // When no source set a chip total, it is the sum of board chip counts, left unset if no board
    // has one.
    if (!r.total_chips) {
        long long sum = 0;
        bool any = false;
        for (const auto& b : r.hashboards) {
            if (b.chips) {
                sum += *b.chips;
                any = true;
            }
        }
        if (any) r.total_chips = static_cast<int>(sum);
    }
    if (!r.expected_hashboards && !r.hashboards.empty()) r.expected_hashboards = static_cast<int>(r.hashboards.size());
    // A sum of 0 (no shape known) leaves expected_chips unset, so no chip percentage is produced.
    if (!r.expected_chips) {
        long long sum = 0;
        for (const auto& b : r.hashboards) sum += b.expected_chips;
        if (sum > 0) r.expected_chips = static_cast<int>(sum);
    }
    if (r.total_chips && r.expected_chips && *r.expected_chips > 0) {
        r.percent_expected_chips = static_cast<double>(*r.total_chips) / *r.expected_chips * 100.0;
    }
    if (r.wattage && r.wattage_limit && *r.wattage_limit > 0) {
        r.percent_expected_wattage = static_cast<double>(*r.wattage) / *r.wattage_limit * 100.0;
    }
    int count = 0;
    long long sum = 0;
    for (const auto& b : r.hashboards) {
        // Missing boards are excluded. Integer division truncates, so 70 and 71 average to 70.
        if (!b.missing && b.temp) {
            sum += *b.temp;
            ++count;
        }
    }
    if (count > 0) r.temperature_avg = static_cast<int>(sum / count);
    // Hashrate is in GH/s, so dividing by 1000 gives watts per TH/s: 3250 W at 95000 GH/s gives
    // about 34.2. A source-supplied efficiency is kept.
    if (!r.efficiency && r.wattage && r.hashrate && *r.hashrate > 0) {
        r.efficiency = *r.wattage / (*r.hashrate / 1000.0);
    }
    // Unset fields fall back to SHA256 and to the API and firmware versions from the identity.
    if (!r.algo) r.algo = "SHA256";
    if (!r.api_ver) r.api_ver = r.identity.api_version;
    if (!r.fw_ver) r.fw_ver = r.identity.firmware_version;
}

}  // namespace kelvan::miner_client
