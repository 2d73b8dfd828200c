/*
 * Checks the JSON form of a miner record. `dump_miner_data` must write exactly the stored text,
 * `parse_miner_data` must read that text back into an equal record, and malformed or wrongly typed
 * documents must throw `std::invalid_argument`. The shared fixture is a pair: `full_record`, which
 * sets every field by hand, and `FULL_RECORD_TEXT`, its expected compact text. Most tests either
 * compare against that pair or parse the text, patch one member through an `ordered_json`, and
 * read it again. Separate tests pin member order, the null and empty forms of unset fields, the
 * tagged form of the status enum, and how non-finite reals are written.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/miner_data_json.hpp"

namespace kelvan::models {
namespace {

// A record with every field set, written by hand in the stored form (compact, field order).
constexpr const char* FULL_RECORD_TEXT =
    R"({"ip":"127.0.5.17","device_info":{"make":"AntMiner","model":"S19 Pro","firmware":"Stock","algo":"SHA256"},)"
    R"("mac":"02:00:00:00:05:11","status":{"__enum__":"MinerStatus","value":"warning"},"api_ver":"3.1",)"
    R"("fw_ver":"Tue Dec  6 16:12:30 CST 2022","hostname":"Майнер-17","expected_hashrate":110.0,)"
    R"("expected_hashboards":3,"expected_chips":342,"expected_fans":4,"env_temp":24,"wattage":3250,)"
    R"("voltage":12.5,"fan_psu":false,"fault_light":true,)"
    R"("errors":[{"error_message":"Hashrate менее 80% от ожидаемого","error_code":"HASHRATE_LOW","error_severity":"warning"},)"
    R"({"error_message":"chain 2 failure","error_code":null,"error_severity":"error"}],)"
    R"("is_mining":true,"is_sleep":false,"uptime":86400,"hashrate":85.25,"wattage_limit":3000,)"
    R"("total_chips":228,"nominal":false,"percent_expected_chips":66.66,"percent_expected_hashrate":77.5,)"
    R"("percent_expected_wattage":108.33,"temperature_avg":71,"efficiency":38.12,)"
    R"("datetime":"2026-12-15T05:51:25+00:00","timestamp":1797313885,)"
    R"("fans":[{"speed":5400,"max_speed":6000},{"speed":null,"max_speed":null}],)"
    R"("hashboards":[{"slot":0,"hashrate":42.5,"temp":70,"chip_temp":78,"chips":114,"expected_chips":114,)"
    R"("serial_number":"SN-0","missing":false,"tuned":true,"active":true,"voltage":13.2},)"
    R"({"slot":1,"hashrate":null,"temp":null,"chip_temp":null,"chips":null,"expected_chips":114,)"
    R"("serial_number":null,"missing":true,"tuned":null,"active":null,"voltage":null}],)"
    R"("pools":[{"url":"stratum+tcp://127.0.5.1:3333","accepted":1200,"rejected":3,"get_failures":1,)"
    R"("remote_failures":0,"active":true,"alive":true,"index":0,"user":"farm.worker17","password":"x",)"
    R"("pool_rejected_percent":0.25,"pool_stale_percent":0.0}],)"
    R"("config":{"fan_mode":"normal","fan_minimum_fans":1,"fan_minimum_speed":100,"temperature_target":75,)"
    R"("temperature_hot":85,"temperature_danger":95,"mining_mode":"normal",)"
    R"("pools":["stratum+tcp://127.0.5.1:3333","stratum+tcp://127.0.5.2:3333"]}})";

// Builds the same record that `FULL_RECORD_TEXT` spells out, field by field. The two must be
// changed together, because `FullRecordWritesTheStoredText` compares them byte for byte.
MinerDataModel full_record() {
    MinerDataModel r;
    r.ip = "127.0.5.17";
    r.device_info = {"AntMiner", "S19 Pro", "Stock", "SHA256"};
    r.mac = "02:00:00:00:05:11";
    r.status = MinerStatus::WARNING;
    r.api_ver = "3.1";
    r.fw_ver = "Tue Dec  6 16:12:30 CST 2022";
    r.hostname = "Майнер-17";
    r.expected_hashrate = 110.0;
    r.expected_hashboards = 3;
    r.expected_chips = 342;
    r.expected_fans = 4;
    r.env_temp = 24;
    r.wattage = 3250;
    r.voltage = 12.5;
    r.fan_psu = false;
    r.fault_light = true;
    // The second error has no code. It appears as `"error_code":null` in the text, so
    // `std::nullopt` has to survive both directions of the round trip.
    r.errors = {{"Hashrate менее 80% от ожидаемого", ErrorCode::HASHRATE_LOW, ErrorLevel::WARNING},
                {"chain 2 failure", std::nullopt, ErrorLevel::ERROR}};
    r.is_mining = true;
    r.is_sleep = false;
    r.uptime = 86400;
    r.hashrate = 85.25;
    r.wattage_limit = 3000;
    r.total_chips = 228;
    r.nominal = false;
    r.percent_expected_chips = 66.66;
    r.percent_expected_hashrate = 77.5;
    r.percent_expected_wattage = 108.33;
    r.temperature_avg = 71;
    r.efficiency = 38.12;
    r.datetime = "2026-12-15T05:51:25+00:00";
    r.timestamp = 1797313885;
    // The second fan is value-initialised, so both its `speed` and its `max_speed` are written as
    // `null`.
    r.fans = {{5400, 6000}, {}};
    HashboardData b0;
    b0.slot = 0;
    b0.hashrate = 42.5;
    b0.temp = 70;
    b0.chip_temp = 78;
    b0.chips = 114;
    b0.expected_chips = 114;
    b0.serial_number = "SN-0";
    b0.tuned = true;
    b0.active = true;
    b0.voltage = 13.2;
    // `b1` sets only `slot`, `expected_chips` and `missing`. Every other optional board field
    // stays unset and is written as `null`, which matches the second hashboard object in the text.
    HashboardData b1;
    b1.slot = 1;
    b1.expected_chips = 114;
    b1.missing = true;
    r.hashboards = {b0, b1};
    // `remote_failures` and `index` keep their defaults. The text expects both of them as `0`.
    PoolData p;
    p.url = "stratum+tcp://127.0.5.1:3333";
    p.accepted = 1200;
    p.rejected = 3;
    p.get_failures = 1;
    p.active = true;
    p.alive = true;
    p.user = "farm.worker17";
    p.password = "x";
    p.pool_rejected_percent = 0.25;
    p.pool_stale_percent = 0.0;
    r.pools = {p};
    // The aggregate is filled by position, so these values land in `ConfigData`'s members in
    // declaration order. The test passes only while that order lines up with the text's config
    // members, `fan_mode` first and `pools` last.
    r.config = ConfigData{"normal", 1, 100, 75, 85, 95, "normal",
                          {"stratum+tcp://127.0.5.1:3333", "stratum+tcp://127.0.5.2:3333"}};
    return r;
}

TEST(MinerDataJson, FullRecordWritesTheStoredText) {
    // This is a plain string comparison. Any change in member order, spacing or number formatting
    // fails here; for example, `110.0` written as `110` would fail.
    EXPECT_EQ(dump_miner_data(full_record()), FULL_RECORD_TEXT);
}

TEST(MinerDataJson, FullRecordRoundTripsBothWays) {
    const MinerDataModel record = full_record();
    // Goes record → text → record. A member that the writer drops or the reader ignores shows up
    // as an inequality.
    EXPECT_EQ(parse_miner_data(dump_miner_data(record)), record);
    // Goes the other way, text → record → text. This catches a value that the reader accepts but
    // the writer then prints differently.
    EXPECT_EQ(dump_miner_data(parse_miner_data(FULL_RECORD_TEXT)), FULL_RECORD_TEXT);
}

TEST(MinerDataJson, MembersFollowFieldOrder) {
    // `ordered_json` keeps insertion order, so the keys come out in the order the conversion emits
    // them. A plain `nlohmann::json` would sort them and hide any misordering.
    const auto j = nlohmann::ordered_json(full_record());
    std::vector<std::string> names;
    for (const auto& item : j.items()) names.push_back(item.key());
    const std::vector<std::string> expected{
        "ip", "device_info", "mac", "status", "api_ver", "fw_ver", "hostname", "expected_hashrate",
        "expected_hashboards", "expected_chips", "expected_fans", "env_temp", "wattage", "voltage", "fan_psu",
        "fault_light", "errors", "is_mining", "is_sleep", "uptime", "hashrate", "wattage_limit", "total_chips",
        "nominal", "percent_expected_chips", "percent_expected_hashrate", "percent_expected_wattage",
        "temperature_avg", "efficiency", "datetime", "timestamp", "fans", "hashboards", "pools", "config"};
    EXPECT_EQ(names, expected);
}

// Only `ip` is set, because a null `ip` is refused (see the "ip missing" case below). Unset
// optionals must come out as `null` and empty vectors as `[]`. `device_info` is written as an
// object of four nulls, not as `null`, and the final parse shows that this shape reads back as an
// equal record.
TEST(MinerDataJson, FreshRecordWritesNullsAndEmptyArrays) {
    MinerDataModel r;
    r.ip = "127.0.5.3";
    const std::string text = dump_miner_data(r);
    const auto j = nlohmann::ordered_json::parse(text);
    EXPECT_TRUE(j["status"].is_null());
    EXPECT_TRUE(j["mac"].is_null());
    EXPECT_TRUE(j["config"].is_null());
    EXPECT_EQ(j["errors"], nlohmann::ordered_json::array());
    EXPECT_EQ(j["device_info"].dump(), R"({"make":null,"model":null,"firmware":null,"algo":null})");
    EXPECT_EQ(parse_miner_data(text), r);
}

// Each status is written as an object that carries `"__enum__":"MinerStatus"` and the `to_string`
// text as `value`. The corrupt-document case "status as bare text" shows that the reader refuses
// the plain string form.
TEST(MinerDataJson, EveryStatusSurvivesAWriteAndARead) {
    for (MinerStatus s : {MinerStatus::PROCESSING, MinerStatus::STABLE, MinerStatus::SLEEP, MinerStatus::ERROR,
                          MinerStatus::WARNING, MinerStatus::OFFLINE, MinerStatus::TUNING}) {
        MinerDataModel r;
        r.ip = "127.0.5.4";
        r.status = s;
        const auto j = nlohmann::ordered_json::parse(dump_miner_data(r));
        EXPECT_EQ(j["status"]["__enum__"], "MinerStatus");
        EXPECT_EQ(j["status"]["value"], std::string(to_string(s)));
        EXPECT_EQ(parse_miner_data(dump_miner_data(r)).status, s);
    }
}

// JSON has no NaN or infinity, so both values are written as `null`. They read back as empty
// optionals, not as the original doubles.
TEST(MinerDataJson, NonFiniteRealIsWrittenAsNull) {
    MinerDataModel r;
    r.ip = "127.0.5.5";
    r.hashrate = std::numeric_limits<double>::quiet_NaN();
    r.efficiency = std::numeric_limits<double>::infinity();
    const auto back = parse_miner_data(dump_miner_data(r));
    EXPECT_FALSE(back.hashrate.has_value());
    EXPECT_FALSE(back.efficiency.has_value());
}

// Replaces `hashrate` with the integer `85` to check that a real-valued field also accepts a JSON
// integer. The reverse direction, a fraction in an integer field such as `3250.5` in `wattage`, is
// refused below.
TEST(MinerDataJson, IntegerReadsIntoARealField) {
    auto j = nlohmann::ordered_json::parse(FULL_RECORD_TEXT);
    j["hashrate"] = 85;
    EXPECT_EQ(parse_miner_data(j.dump()).hashrate, 85.0);
}

// Each case patches one member of the full text and expects `invalid_argument`. An empty pointer
// addresses the root, so "record is an array" replaces the whole document with `[]`. Assigning
// `nullptr` makes a member null rather than removing it, so "ip missing" means a null `ip`.
TEST(MinerDataJson, CorruptDocumentsAreRefused) {
    struct Case {
        const char* name;
        const char* pointer;
        nlohmann::ordered_json value;
    };
    const Case cases[] = {
        {"unknown status", "/status/value", "asleep"},
        {"foreign enum tag", "/status/__enum__", "ErrorLevel"},
        {"status as bare text", "/status", "stable"},
        {"text in integer field", "/uptime", "86400"},
        {"fraction in integer field", "/wattage", 3250.5},
        {"number in text field", "/mac", 5},
        {"unknown fault code", "/errors/0/error_code", "HASHRATE_HIGH"},
        {"unknown severity", "/errors/0/error_severity", "critical"},
        {"board without slot", "/hashboards/0/slot", nullptr},
        {"fans not an array", "/fans", nlohmann::ordered_json::object()},
        {"ip missing", "/ip", nullptr},
        {"record is an array", "", nlohmann::ordered_json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = nlohmann::ordered_json::parse(FULL_RECORD_TEXT);
        // Assigning through a JSON pointer overwrites the addressed member. In `/errors/0` and
        // `/hashboards/0` the `0` indexes the first array element.
        j[nlohmann::ordered_json::json_pointer(c.pointer)] = c.value;
        EXPECT_THROW(parse_miner_data(j.dump()), std::invalid_argument);
    }
    // A truncated document and an empty string must also give `invalid_argument`. nlohmann's own
    // `parse_error` is not a `std::invalid_argument`, so the reader has to convert it for these
    // checks to pass.
    EXPECT_THROW(parse_miner_data("{\"ip\":"), std::invalid_argument);
    EXPECT_THROW(parse_miner_data(""), std::invalid_argument);
}

// Members that are absent read as defaults. Here only `ip`, an empty `device_info` and an
// empty-string `mac` are present. `mac` stays `""` rather than becoming unset, while `status`,
// `pools` and `config` take their empty values.
TEST(MinerDataJson, AbsentOptionalMembersReadAsDefaults) {
    const auto r = parse_miner_data(R"({"ip":"127.0.5.6","device_info":{},"mac":""})");
    EXPECT_EQ(r.ip, "127.0.5.6");
    EXPECT_EQ(r.mac, "");
    EXPECT_FALSE(r.status.has_value());
    EXPECT_TRUE(r.pools.empty());
    EXPECT_FALSE(r.config.has_value());
}

}  // namespace
}  // namespace kelvan::models
