// Parsers fed with small replies written in the shapes the firmwares send.
#include "miner_client/parsers.hpp"

#include <gtest/gtest.h>

namespace kelvan::miner_client {
namespace {

// Parses through parse_rpc_json and records a test failure, with the text, when nothing comes
// back. It then hands back an empty object, so the caller's checks fail on content instead of
// dereferencing an empty optional.
json parse(const std::string& text) {
    auto j = parse_rpc_json(text);
    EXPECT_TRUE(j) << text;
    return j.value_or(json::object());
}

TEST(RpcJson, TrailingNulAndBmminerSlips) {
    // The explicit length of 9 keeps the trailing NUL inside the string, where a plain literal
    // would stop at it.
    EXPECT_TRUE(parse_rpc_json(std::string("{\"id\":1}\0", 9)));
    EXPECT_TRUE(parse_rpc_json("{\"id\":1}"));  // without the NUL
    // Two array elements with no comma between them must be mended so that both entries survive.
    auto mended = parse_rpc_json("{\"POOLS\":[{\"POOL\":0}{\"POOL\":1}],\"id\":1}");
    ASSERT_TRUE(mended);
    EXPECT_EQ((*mended)["POOLS"].size(), 2u);
    // A stray comma at the start of an array is tolerated as well.
    EXPECT_TRUE(parse_rpc_json("{\"A\":[,{\"x\":1}]}"));
}

TEST(RpcJson, UnusableRepliesAreNothing) {
    // Each of these gives no value: empty or NUL-only text, non-JSON text, a reply cut off
    // mid-object, a top-level array instead of an object, a bare nan literal and stray bytes.
    for (const char* bad : {"", "\0", "garbage", "{\"STATUS\":[{\"STATUS\":\"S\"", "[1,2]", "{\"GHS 5s\":nan}", "\x01\xff"}) {
        EXPECT_FALSE(parse_rpc_json(bad)) << bad;
    }
}

// get_number accepts numbers and numeric strings. It gives nothing for non-finite strings, arrays,
// null, text that is not a number and missing keys. get_string turns a number into its text but
// refuses a boolean.
TEST(JsonAccess, WrongTypesAndNonFiniteAreAbsent) {
    json j = json::parse(R"J({"a":"12.5","b":"nan","c":"inf","d":[1],"e":null,"f":"x1","g":true,"h":7})J");
    EXPECT_EQ(get_number(j, "a"), 12.5);
    EXPECT_FALSE(get_number(j, "b"));
    EXPECT_FALSE(get_number(j, "c"));
    EXPECT_FALSE(get_number(j, "d"));
    EXPECT_FALSE(get_number(j, "e"));
    EXPECT_FALSE(get_number(j, "f"));
    EXPECT_FALSE(get_number(j, "missing"));
    EXPECT_EQ(get_string(j, "h"), "7");
    EXPECT_FALSE(get_string(j, "g"));
    // Looking up a key in something that is not an object gives an absent value, not an exception.
    EXPECT_FALSE(get_number(json::array(), "a"));
}

// Each case wraps one VERSION entry in a successful reply and checks the firmware, model and name
// picked out. The Vnish and Hiveon markers are found even though those entries also carry BMMiner
// and an Antminer type.
TEST(Fingerprint, FirmwareMarkersBeforeAntminer) {
    struct Case {
        const char* version_entry;
        Firmware firmware;
        const char* model;
        const char* firmware_name;
    };
    const Case cases[] = {
        {R"J({"BMMiner":"1.0.0","API":"3.1","Type":"Antminer S19 Pro"})J", Firmware::stock, "Antminer S19 Pro", "Stock"},
        {R"J({"BMMiner":"1.0.0","Type":"Antminer S19 (Vnish 1.2.6)"})J", Firmware::vnish, "Antminer S19", "VNish"},
        {R"J({"BMMiner":"4.11.1 rwglr","Type":"Antminer S19JPRO Hiveon"})J", Firmware::generic, "Antminer S19JPRO Hiveon", "Hiveon"},
        {R"J({"CGMiner":"4.11.1","PROD":"Avalon Q","MODEL":"Q"})J", Firmware::generic, "Avalon Q", "cgminer"},
        {R"J({"CGMiner":"4.10.0","Type":"Other X1"})J", Firmware::generic, "Other X1", "cgminer"},
    };
    for (const auto& c : cases) {
        json reply = {{"STATUS", json::array({{{"STATUS", "S"}, {"Code", 22}}})},
                      {"VERSION", json::array({json::parse(c.version_entry)})}};
        auto f = fingerprint_version(reply);
        ASSERT_TRUE(f) << c.version_entry;
        EXPECT_EQ(f->firmware, c.firmware) << c.version_entry;
        EXPECT_EQ(f->model, c.model);
        EXPECT_EQ(f->firmware_name, c.firmware_name);
    }
    json vnish = {{"VERSION", json::array({{{"Type", "Antminer S19 (Vnish 1.2.6)"}}})}};
    // The version inside the Vnish type's brackets becomes firmware_version, while the model drops
    // the bracketed part, as the second case shows.
    EXPECT_EQ(fingerprint_version(vnish)->firmware_version, "1.2.6");
    json white_label = {{"VERSION", json::array({{{"Type", "Antminer T21 (7Miners 1.2.6-rc1)"}}})}};
    // A type with an unfamiliar name and a version in brackets is still accepted and flagged as
    // suffixed_model.
    EXPECT_TRUE(fingerprint_version(white_label)->suffixed_model);
    // An error reply with no VERSION section gives no fingerprint, and so does a VERSION that is a
    // string rather than an array.
    EXPECT_FALSE(fingerprint_version(json::parse(R"J({"STATUS":[{"STATUS":"E","Code":14}],"id":1})J")));
    EXPECT_FALSE(fingerprint_version(json::parse(R"J({"VERSION":"S19"})J")));
}

TEST(JoinedReply, ArrayAndObjectForms) {
    // joined_part finds a command's section whether it is wrapped in a one-element array or given
    // as a bare object. It gives nothing for a command the reply does not hold.
    json arrays = parse(R"J({"summary":[{"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"GHS 5s":1}],"id":1}],"id":1})J");
    json objects = parse(R"J({"summary":{"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"GHS 5s":1}],"id":1},"id":1})J");
    ASSERT_TRUE(joined_part(arrays, "summary"));
    ASSERT_TRUE(joined_part(objects, "summary"));
    EXPECT_FALSE(joined_part(arrays, "pools"));
}

// A stock 3-board model: one board lost, chain rates as strings, "total rate" with a space.
const char* STOCK_STATS = R"J({"STATUS":[{"STATUS":"S","Code":70}],"STATS":[
 {"BMMiner":"1.0.0","Type":"Antminer S19 Pro"},
 {"Elapsed":1200,"GHS 5s":"70000.10","fan_num":2,"fan1":5400,"fan2":5520,"rate_unit":"GH",
  "chain_acn1":114,"chain_acn2":110,"chain_acn3":0,"chain_acn4":0,
  "chain_acs1":" ooo","chain_acs2":" oxo x","chain_acs3":"","chain_acs4":"",
  "chain_rate1":"36000.50","chain_rate2":"34000.00","chain_rate3":"","chain_rate4":"",
  "chain_hw1":3,"chain_hw2":4,"chain_hw3":0,
  "temp_pcb1":"60-58-70-69","temp_pcb2":"61-59-72-70","temp_pcb3":"0-0-0-0",
  "temp_chip1":"75-73-80-79","temp_chip2":"76-74-81-80","temp_chip3":"0-0-0-0",
  "freq1":525,"freq2":525,"freq3":0,
  "total rate":70000.5,"total_rateideal":110000.0,"total_acn":224}],"id":1})J";

TEST(StockRpc, StatsBoardsFansAndTotals) {
    MinerReading r;
    // The model is set before parsing because the number of board slots depends on it.
    r.identity.model = "Antminer S19 Pro";
    apply_rpc_stats(parse(STOCK_STATS), r);
    ASSERT_EQ(r.fans.size(), 2u);
    EXPECT_EQ(r.fans[1].speed, 5520);
    // expected_fans is 4 although the reply says fan_num 2, so it is not taken from that field.
    EXPECT_EQ(r.expected_fans, 4);
    ASSERT_EQ(r.hashboards.size(), 3u);  // the model has three slots; the fourth is unused
    EXPECT_EQ(r.hashboards[0].slot, 0);
    EXPECT_EQ(r.hashboards[0].hashrate, 36000.5);
    // temp is the highest of the dash-separated PCB readings "60-58-70-69", and chip_temp is the
    // highest of "75-73-80-79".
    EXPECT_EQ(r.hashboards[0].temp, 70);
    EXPECT_EQ(r.hashboards[0].chip_temp, 80);
    EXPECT_EQ(r.hashboards[0].expected_chips, 114);
    // " oxo x" holds two x marks, which are counted as bad chips.
    EXPECT_EQ(r.hashboards[1].bad_chips, 2);
    // Board three reports zero chips and all-zero temperatures, so it is marked missing and its
    // rate and temperature stay empty rather than zero.
    EXPECT_TRUE(r.hashboards[2].missing);
    EXPECT_FALSE(r.hashboards[2].hashrate);
    EXPECT_FALSE(r.hashboards[2].temp);
    EXPECT_EQ(r.total_chips, 224);
    // 342 equals 3 × 114, while total_chips keeps the reported 224.
    EXPECT_EQ(r.expected_chips, 342);
    // expected_hashrate is taken from total_rateideal.
    EXPECT_EQ(r.expected_hashrate, 110000.0);
    EXPECT_EQ(r.uptime, 1200);
    // finish_reading derives the figures checked next from what the apply calls filled in, so it
    // runs after them.
    finish_reading(r);
    ASSERT_TRUE(r.percent_expected_hashrate);
    // About 70000 out of the expected 110000 is 63.6 percent.
    EXPECT_NEAR(*r.percent_expected_hashrate, 63.6, 0.1);
    // Only the board temps 70 and 72 are averaged, giving 71; the missing board's empty value is
    // left out.
    EXPECT_EQ(r.temperature_avg, 71);
}

TEST(StockRpc, SummaryUnitsAndStringNumbers) {
    MinerReading ghs;
    // The string "95000.5" is read as a number.
    apply_rpc_summary(parse(R"J({"SUMMARY":[{"GHS 5s":"95000.5","Elapsed":10}],"id":1})J"), ghs);
    EXPECT_EQ(ghs.hashrate, 95000.5);
    MinerReading mhs;
    apply_rpc_summary(parse(R"J({"SUMMARY":[{"MHS 5s":2500000.0}],"id":1})J"), mhs);
    // MHS values are divided by 1000, so 2500000 MH/s becomes 2500.0.
    EXPECT_EQ(mhs.hashrate, 2500.0);
    MinerReading odd;  // sections of the wrong type leave the reading empty, nothing more
    apply_rpc_summary(parse(R"J({"SUMMARY":"none","id":1})J"), odd);
    // The non-object entries 1 and "x" are skipped, and a fan_num of "lots" is ignored.
    apply_rpc_stats(parse(R"J({"STATS":[1,"x",{"fan_num":"lots"}],"id":1})J"), odd);
    apply_rpc_pools(parse(R"J({"POOLS":{"URL":"x"},"id":1})J"), odd);
    EXPECT_FALSE(odd.hashrate);
    EXPECT_TRUE(odd.pools.empty());
}

TEST(StockRpc, PoolsWithDoubledPercentKey) {
    MinerReading r;
    apply_rpc_pools(parse(R"J({"POOLS":[
      {"POOL":0,"URL":"stratum+tcp://a.invalid:3333","Status":"Alive","User":"w.1","Accepted":10,"Rejected":1,
       "Get Failures":2,"Remote Failures":3,"Stratum Active":true,"Pool Rejected%":9.0,"Pool Stale%%":1.5},
      {"POOL":1,"URL":"","Status":"Dead","User":"","Stratum Active":false}],"id":1})J"), r);
    ASSERT_EQ(r.pools.size(), 2u);
    EXPECT_EQ(r.pools[0].url, "stratum+tcp://a.invalid:3333");
    // "Alive" sets alive and "Stratum Active" sets active.
    EXPECT_TRUE(r.pools[0].alive);
    EXPECT_TRUE(r.pools[0].active);
    EXPECT_EQ(r.pools[0].get_failures, 2);
    // The doubled "%%" key is read as the stale percentage.
    EXPECT_EQ(r.pools[0].pool_stale_percent, 1.5);
    // An empty URL becomes absent, not an empty string.
    EXPECT_FALSE(r.pools[1].url);
    EXPECT_FALSE(r.pools[1].alive);
    EXPECT_EQ(r.pools[1].index, 1);
}

TEST(StockWeb, MinerConfWorkModesAndFanModes) {
    struct Case {
        const char* conf;
        const char* mining_mode;
        bool sleep;
        const char* fan_mode;
    };
    // Work mode "0" gives normal and "3" gives low, while "1", as a string or as a number, means
    // sleep. With fan control off the fan mode is normal; with it on, a pwm of 0 reads as
    // immersion and 80 as manual.
    const Case cases[] = {
        {R"J({"bitmain-work-mode":"0","bitmain-fan-ctrl":false,"bitmain-fan-pwm":"100"})J", "normal", false, "normal"},
        {R"J({"bitmain-work-mode":"1"})J", "sleep", true, "normal"},
        {R"J({"bitmain-work-mode":1,"bitmain-fan-ctrl":true,"bitmain-fan-pwm":"0"})J", "sleep", true, "immersion"},
        {R"J({"bitmain-work-mode":"3","bitmain-fan-ctrl":true,"bitmain-fan-pwm":"80"})J", "low", false, "manual"},
    };
    for (const auto& c : cases) {
        MinerReading r;
        apply_miner_conf(json::parse(c.conf), r);
        // A config is produced even when the conf holds nothing but the work mode.
        ASSERT_TRUE(r.config) << c.conf;
        EXPECT_EQ(r.config->mining_mode, c.mining_mode) << c.conf;
        EXPECT_EQ(r.is_sleep, c.sleep) << c.conf;
        EXPECT_EQ(r.config->fan_mode.mode, c.fan_mode) << c.conf;
    }
    MinerReading pools;
    apply_miner_conf(json::parse(R"J({"pools":[{"url":"stratum+tcp://p.invalid:1","user":"w","pass":"x"},
                                              {"url":"","user":"","pass":""}],"bitmain-work-mode":"0"})J"), pools);
    ASSERT_EQ(pools.config->pool_groups.size(), 1u);
    ASSERT_EQ(pools.config->pool_groups[0].pools.size(), 1u);  // empty slots are not pools
    // The password comes from the entry's "pass" key.
    EXPECT_EQ(pools.config->pool_groups[0].pools[0].password, "x");
}

TEST(StockWeb, SystemInfoAndHealthItems) {
    MinerReading r;
    apply_system_info(json::parse(R"J({"minertype":"Antminer S21","macaddr":"02:00:00:00:00:01","hostname":"rig-1",
                                      "serinum":"Unknown","system_filesystem_version":"FR-1.0(240101-S21)"})J"), r);
    EXPECT_EQ(r.mac, "02:00:00:00:00:01");
    EXPECT_EQ(r.hostname, "rig-1");
    EXPECT_FALSE(r.serial_number);  // "Unknown" is the firmware's word for none
    // fw_ver is the system_filesystem_version text exactly as given.
    EXPECT_EQ(r.fw_ver, "FR-1.0(240101-S21)");
    apply_web_summary(json::parse(R"J({"STATUS":{"STATUS":"S"},"SUMMARY":[{"status":[
        {"type":"rate","status":"s","code":0,"msg":""},
        {"type":"fans","status":"","code":0,"msg":""},
        {"type":"temp","status":"e","code":"P:1","msg":"High temperature protection"},
        {"type":"network","status":"w","code":0,"msg":""}]}]})J"), r);
    // Only the "e" and "w" items become errors; "s" and an empty status do not.
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].message, "High temperature protection");
    EXPECT_EQ(r.errors[0].code, "P:1");
    // An item with an empty msg is named from its type followed by " fault".
    EXPECT_EQ(r.errors[1].message, "network fault");
}

TEST(Vnish, SummaryStatusAndInfo) {
    MinerReading r;
    apply_vnish_info(json::parse(R"J({"fw_name":"Vnish","fw_version":"1.2.6","miner":"Antminer S19","algorithm":"sha256d",
        "serial":"S1","system":{"uptime":"2 days, 3:04","network_status":{"mac":"02:00:00:00:00:02","hostname":"v1"}}})J"), r);
    EXPECT_EQ(r.identity.model, "Antminer S19");
    // "2 days, 3:04" is days plus hours and minutes: 2×86400 + 3×3600 + 4×60 = 183840 seconds.
    EXPECT_EQ(r.uptime, 2 * 86400 + 3 * 3600 + 4 * 60);
    EXPECT_EQ(r.mac, "02:00:00:00:00:02");
    // The "stopped" state reads as asleep and not mining, and find_miner turns fault_light on.
    apply_vnish_status(json::parse(R"J({"miner_state":"stopped","find_miner":true})J"), r);
    EXPECT_EQ(r.is_sleep, true);
    EXPECT_EQ(r.is_mining, false);
    EXPECT_EQ(r.fault_light, true);
    apply_vnish_summary(json::parse(R"J({"miner":{"hr_realtime":0,"hr_nominal":95000,"power_consumption":30,
        "cooling":{"fan_num":4,"fans":[{"id":1,"rpm":0,"status":"lost","max_rpm":7000},{"id":2,"rpm":3000,"status":"ok"}],
                   "settings":{"mode":"auto"}},
        "chains":[{"id":1,"hashrate_rt":0,"voltage":13800,"pcb_temp":{"min":40,"max":50},"chip_temp":{"min":50,"max":60},
                   "status":{"state":"stopped"}},
                  {"id":2,"status":{"state":"failure","description":"no chips"}}],
        "pools":[{"id":0,"url":"stratum+tcp://u.invalid:1","user":"me","pool_type":"UserPool","status":"active","accepted":5},
                 {"id":1,"url":"stratum+tcp://fee.invalid:1","user":"fee","pool_type":"DevFee","status":"working"}]}})J"), r);
    // hr_nominal becomes expected_hashrate, and power_consumption becomes the wattage.
    EXPECT_EQ(r.expected_hashrate, 95000.0);
    EXPECT_EQ(r.wattage, 30);
    ASSERT_EQ(r.fans.size(), 2u);
    // max_rpm becomes the fan's max_speed.
    EXPECT_EQ(r.fans[0].max_speed, 7000);
    ASSERT_EQ(r.hashboards.size(), 2u);
    // Voltage is reported in millivolts, so 13800 becomes 13.8.
    EXPECT_EQ(r.hashboards[0].voltage, 13.8);
    // The board temp is the max of the pcb_temp range.
    EXPECT_EQ(r.hashboards[0].temp, 50);
    ASSERT_EQ(r.pools.size(), 1u);  // the fee pool is the firmware's, not the operator's
    EXPECT_TRUE(r.pools[0].active);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->mining_mode, "sleep");
    EXPECT_EQ(r.errors.size(), 2u);  // the lost fan and the failed chain
}

TEST(Vnish, UptimeTexts) {
    // With two fields the text is hours and minutes, so "0:06" is 6 minutes, or 360 seconds.
    EXPECT_EQ(parse_uptime_text("0:06"), 360);
    EXPECT_EQ(parse_uptime_text("10 days, 18:00"), 10 * 86400 + 18 * 3600);
    // With three fields the last one is seconds: 86400 + 7200 + 180 + 4 = 93784.
    EXPECT_EQ(parse_uptime_text("1 day, 2:03:04"), 86400 + 2 * 3600 + 3 * 60 + 4);
    // Text with no time in it gives nothing.
    EXPECT_FALSE(parse_uptime_text("soon"));
}

}  // namespace
}  // namespace kelvan::miner_client
