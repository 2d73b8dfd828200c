/*
 * Checks map_miner_reading, which turns a miner_client::MinerReading into a
 * models::MinerDataModel, and preliminary_status, which grades such a model. Readings are built by
 * hand from base_reading, so each test sets only the items it examines. The cases show which
 * fields are copied and which stay null when absent. They also show how pool entries borrow a URL
 * and password from the configured pools, how the configuration is flattened, and that an empty
 * fan or mining mode makes the mapping throw. preliminary_status is fed a model directly and
 * checked case by case.
 */
#include "miners/miner_data_mapping.hpp"

#include <gtest/gtest.h>

namespace kelvan::miners {
namespace {

namespace mc = miner_client;
using models::MinerStatus;

// Fills the identity, algorithm and time items that DeviceInfo and the copied fields draw on.
// firmware_version is free-form text.
mc::MinerReading base_reading() {
    mc::MinerReading r;
    r.identity.ip = "127.0.5.20";
    r.identity.make = "Antminer";
    r.identity.model = "Antminer S19 Pro";
    r.identity.firmware = mc::Firmware::stock;
    r.identity.firmware_name = "Stock";
    r.identity.firmware_version = "Tue Dec  6 16:12:30 CST 2022";
    r.identity.api_version = "3.1";
    r.algo = "SHA256";
    r.datetime = "2026-12-15T05:51:25Z";
    r.timestamp = 1797313885;
    return r;
}

// Builds a pool statistics entry with only URL, user and password set; the tests fill the counters
// themselves.
mc::PoolReading entry(std::optional<std::string> url, std::optional<std::string> user,
                      std::optional<std::string> password) {
    mc::PoolReading p;
    p.url = std::move(url);
    p.user = std::move(user);
    p.password = std::move(password);
    return p;
}

TEST(MinerReadingMapping, DeviceInfoAndCopiedFields) {
    auto reading = base_reading();
    reading.mac = "02:00:00:00:05:14";
    reading.hashrate = 95.5;
    reading.expected_hashrate = 110.0;
    reading.wattage = 3250;
    reading.uptime = 3600;
    reading.is_sleep = false;
    // The second fan has neither value and maps to a default FanData.
    reading.fans = {{5400, 6000}, {std::nullopt, std::nullopt}};
    mc::BoardReading board;
    board.slot = 2;
    board.hashrate = 31.5;
    board.temp = 70;
    board.chips = 110;
    board.expected_chips = 114;
    // missing is set together with real values, to show that the flag is copied without clearing
    // the rest.
    board.missing = true;
    board.voltage = 13.1;
    reading.hashboards = {board};
    // The error carries a code, yet the mapped error comes out without one.
    reading.errors = {{"chain 2 failure", std::string("R:1")}};

    const auto r = map_miner_reading(reading);
    EXPECT_EQ(r.ip, "127.0.5.20");
    // DeviceInfo is built from make, model, firmware_name and algo, in that order.
    EXPECT_EQ(r.device_info, (models::DeviceInfo{"Antminer", "Antminer S19 Pro", "Stock", "SHA256"}));
    EXPECT_EQ(r.mac, "02:00:00:00:05:14");
    EXPECT_EQ(r.api_ver, "3.1");
    EXPECT_EQ(r.fw_ver, "Tue Dec  6 16:12:30 CST 2022");
    EXPECT_EQ(r.hashrate, 95.5);
    EXPECT_EQ(r.expected_hashrate, 110.0);
    EXPECT_EQ(r.wattage, 3250);
    EXPECT_EQ(r.uptime, 3600);
    EXPECT_EQ(r.is_sleep, false);
    // is_mining stays null because the reading never set it.
    EXPECT_FALSE(r.is_mining.has_value());
    EXPECT_EQ(r.datetime, "2026-12-15T05:51:25Z");
    EXPECT_EQ(r.timestamp, 1797313885);
    ASSERT_EQ(r.fans.size(), 2u);
    EXPECT_EQ(r.fans[0], (models::FanData{5400, 6000}));
    EXPECT_EQ(r.fans[1], models::FanData{});
    ASSERT_EQ(r.hashboards.size(), 1u);
    EXPECT_EQ(r.hashboards[0].slot, 2);
    EXPECT_EQ(r.hashboards[0].hashrate, 31.5);
    EXPECT_EQ(r.hashboards[0].chips, 110);
    EXPECT_EQ(r.hashboards[0].expected_chips, 114);
    EXPECT_TRUE(r.hashboards[0].missing);
    EXPECT_EQ(r.hashboards[0].voltage, 13.1);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].error_message, "chain 2 failure");
    EXPECT_FALSE(r.errors[0].error_code.has_value());
    // map_miner_reading leaves status null, and config stays null when the reading has none.
    EXPECT_FALSE(r.status.has_value());
    EXPECT_FALSE(r.config.has_value());
}

TEST(MinerReadingMapping, AbsentIdentityItemsAreNull) {
    mc::MinerReading reading;
    reading.identity.ip = "127.0.5.21";
    const auto r = map_miner_reading(reading);
    // A reading with only an address maps to an empty DeviceInfo and null items.
    EXPECT_EQ(r.device_info, models::DeviceInfo{});
    EXPECT_FALSE(r.datetime.has_value());
    EXPECT_FALSE(r.hashrate.has_value());
    EXPECT_FALSE(r.mac.has_value());
}

// Pool statistics entries against the configured pools (two groups: a worker listed twice,
// with different URLs and passwords, so "first match" is visible).
TEST(MinerReadingMapping, PoolsTakeMissingUrlAndPasswordFromTheFirstConfiguredPoolOfTheirWorker) {
    struct Case {
        const char* name;
        mc::PoolReading entry;
        std::optional<std::string> url;
        std::optional<std::string> password;
    };
    // Worker w1 appears in group A with p1 and in group B with "other", and A's entry is used, so
    // groups and their pools are searched in order. URL and password are filled independently,
    // each only when the entry's own value is null or empty.
    const Case cases[] = {
        {"own url and password win", entry("stratum+tcp://127.0.5.9:1", "w1", "own"), "stratum+tcp://127.0.5.9:1", "own"},
        {"both from first configured pool of the worker", entry(std::nullopt, "w1", std::nullopt),
         "stratum+tcp://127.0.5.1:3333", "p1"},
        {"empty url and password count as none", entry("", "w1", ""), "stratum+tcp://127.0.5.1:3333", "p1"},
        {"own url, configured password", entry("stratum+tcp://127.0.5.9:1", "w2", std::nullopt),
         "stratum+tcp://127.0.5.9:1", "p2"},
        {"configured url empty gives null url", entry(std::nullopt, "w3", std::nullopt), std::nullopt, "p3"},
        {"unknown worker gives nulls", entry(std::nullopt, "nobody", std::nullopt), std::nullopt, std::nullopt},
        {"no worker name matches nothing", entry(std::nullopt, std::nullopt, std::nullopt), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reading = base_reading();
        mc::MinerConfig config;
        // Group B's w3 entry has an empty URL, which maps to a null URL while its password p3 is
        // still used.
        config.pool_groups = {
            {"A", {{"stratum+tcp://127.0.5.1:3333", "w1", "p1"}, {"stratum+tcp://127.0.5.2:3333", "w2", "p2"}}},
            {"B", {{"stratum+tcp://127.0.5.3:3333", "w1", "other"}, {"", "w3", "p3"}}},
        };
        reading.config = config;
        auto e = c.entry;
        // The counters get distinct values so that each is shown to be copied unchanged.
        e.index = 1;
        e.accepted = 10;
        e.rejected = 2;
        e.get_failures = 3;
        e.remote_failures = 4;
        e.active = true;
        e.alive = true;
        e.pool_rejected_percent = 1.5;
        e.pool_stale_percent = 0.5;
        reading.pools = {e};
        const auto r = map_miner_reading(reading);
        ASSERT_EQ(r.pools.size(), 1u);
        const auto& p = r.pools[0];
        EXPECT_EQ(p.url, c.url);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.user, c.entry.user);
        EXPECT_EQ(p.index, 1);
        EXPECT_EQ(p.accepted, 10);
        EXPECT_EQ(p.rejected, 2);
        EXPECT_EQ(p.get_failures, 3);
        EXPECT_EQ(p.remote_failures, 4);
        EXPECT_TRUE(p.active);
        EXPECT_TRUE(p.alive);
        EXPECT_EQ(p.pool_rejected_percent, 1.5);
        EXPECT_EQ(p.pool_stale_percent, 0.5);
    }
}

TEST(MinerReadingMapping, PoolsWithoutConfigurationKeepOnlyTheirOwnItems) {
    auto reading = base_reading();
    // Without reading.config nothing is borrowed, and missing items stay null.
    reading.pools = {entry(std::nullopt, "w1", std::nullopt), entry("stratum+tcp://127.0.5.4:3333", "w2", "x")};
    const auto r = map_miner_reading(reading);
    ASSERT_EQ(r.pools.size(), 2u);
    EXPECT_FALSE(r.pools[0].url.has_value());
    EXPECT_FALSE(r.pools[0].password.has_value());
    EXPECT_EQ(r.pools[1].url, "stratum+tcp://127.0.5.4:3333");
    EXPECT_EQ(r.pools[1].password, "x");
}

// A minimum_speed of 0 counts as no minimum and falls back to speed. Any other minimum wins over
// speed.
TEST(MinerReadingMapping, FanMinimumSpeedTable) {
    struct Case {
        std::optional<int> minimum_speed;
        std::optional<int> speed;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {0, 100, 100},                    // minimum 0 means none: the fixed speed stands in
        {40, 100, 40},                    // a real minimum wins
        {std::nullopt, 70, 70},           // only a fixed speed
        {0, std::nullopt, std::nullopt},  // minimum 0 and no fixed speed
        {std::nullopt, std::nullopt, std::nullopt},
        {25, std::nullopt, 25},
    };
    for (const auto& c : cases) {
        auto reading = base_reading();
        mc::MinerConfig config;
        config.fan_mode.minimum_speed = c.minimum_speed;
        config.fan_mode.speed = c.speed;
        reading.config = config;
        const auto r = map_miner_reading(reading);
        // A config that holds only fan values still maps to a config.
        ASSERT_TRUE(r.config.has_value());
        EXPECT_EQ(r.config->fan_minimum_speed, c.expected)
            << "minimum " << c.minimum_speed.value_or(-1) << ", speed " << c.speed.value_or(-1);
    }
}

TEST(MinerReadingMapping, ConfigurationFields) {
    auto reading = base_reading();
    mc::MinerConfig config;
    config.pool_groups = {{"A", {{"stratum+tcp://127.0.5.1:3333", "w1", "p"}}},
                          {"B", {{"stratum+tcp://127.0.5.2:3333", "w2", "p"}, {"stratum+tcp://127.0.5.3:3333", "w3", "p"}}}};
    config.fan_mode.mode = "manual";
    config.fan_mode.minimum_fans = 2;
    config.fan_mode.speed = 80;
    // The temperature triple 75, 85, 95 maps to three ConfigData fields in the same order.
    config.temperature = {75, 85, 95};
    config.mining_mode = "low";
    reading.config = config;
    const auto r = map_miner_reading(reading);
    ASSERT_TRUE(r.config.has_value());
    // Pool URLs from all groups are flattened in group order: A's one URL, then B's two.
    const models::ConfigData expected{"manual", 2, 80, 75, 85, 95, "low",
                                      {"stratum+tcp://127.0.5.1:3333", "stratum+tcp://127.0.5.2:3333",
                                       "stratum+tcp://127.0.5.3:3333"}};
    EXPECT_EQ(*r.config, expected);
}

TEST(MinerReadingMapping, ConfigurationWithoutModesFailsTheMapping) {
    for (int which = 0; which < 2; ++which) {
        auto reading = base_reading();
        mc::MinerConfig config;
        (which == 0 ? config.fan_mode.mode : config.mining_mode) = "";
        reading.config = config;
        // Leaving either mode empty makes the mapping throw std::invalid_argument.
        EXPECT_THROW(map_miner_reading(reading), std::invalid_argument) << which;
    }
}

TEST(PreliminaryStatus, FirstRuleThatAppliesDecides) {
    struct Case {
        const char* name;
        bool reported_error;
        std::optional<double> percent;
        std::optional<bool> is_sleep;
        std::optional<bool> is_mining;
        MinerStatus expected;
    };
    // A reported error wins over everything, even sleep. A sleeping miner not known to be mining
    // is SLEEP, even at 10 percent. Otherwise, below 80 percent gives WARNING and exactly 80 does
    // not. Asleep but mining, and nothing known, both end at STABLE.
    const Case cases[] = {
        {"reported fault", true, 100.0, false, true, MinerStatus::ERROR},
        {"reported fault while asleep", true, std::nullopt, true, false, MinerStatus::ERROR},
        {"79.9 percent awake", false, 79.9, false, true, MinerStatus::WARNING},
        {"79.9 percent, sleep unknown", false, 79.9, std::nullopt, std::nullopt, MinerStatus::WARNING},
        {"exactly 80 percent", false, 80.0, false, true, MinerStatus::STABLE},
        {"low but asleep", false, 10.0, true, false, MinerStatus::SLEEP},
        {"asleep, mining unknown", false, std::nullopt, true, std::nullopt, MinerStatus::SLEEP},
        {"asleep but still mining", false, std::nullopt, true, true, MinerStatus::STABLE},
        {"nothing known", false, std::nullopt, std::nullopt, std::nullopt, MinerStatus::STABLE},
    };
    for (const auto& c : cases) {
        models::MinerDataModel r;
        r.ip = "127.0.5.22";
        // Any error entry counts; its message plays no part.
        if (c.reported_error) r.errors.push_back({"fan lost", std::nullopt, std::nullopt});
        r.percent_expected_hashrate = c.percent;
        r.is_sleep = c.is_sleep;
        r.is_mining = c.is_mining;
        EXPECT_EQ(preliminary_status(r), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kelvan::miners
