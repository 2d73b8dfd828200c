// Miner snapshots, change-config orders and the snapshot retention sweep.
#include "database/devices_handler.hpp"

#include <gtest/gtest.h>

#include "database/change_config_handler.hpp"
#include "database/connection.hpp"
#include "database/db_test_support.hpp"
#include "database/devices_retention.hpp"
#include "database/init_db.hpp"
#include "support/services.hpp"

namespace kelvan::database {
namespace {

class DevicesHandlerTest : public ::testing::Test {
protected:
    // Each test gets a fresh schema inside its own temporary home.
    void SetUp() override { init_db(); }
    test::TempHome home_;
};

// Builds a snapshot with two fans, one hashboard at slot 0 and one pool, so every later fan, board
// and stratum column has nothing to fill.
models::MinerDataModel miner(const std::string& ip, double hashrate) {
    models::MinerDataModel m;
    m.ip = ip;
    m.device_info.model = "S19";
    m.device_info.firmware = "stock";
    m.device_info.algo = "SHA256";
    m.mac = "aa:bb";
    m.hashrate = hashrate;
    m.uptime = 3600;
    m.wattage = 3250;
    m.temperature_avg = 65;
    m.fans = {models::FanData{5400, std::nullopt}, models::FanData{5500, std::nullopt}};
    models::HashboardData board;
    board.slot = 0;
    board.hashrate = 30.5;
    board.temp = 60;
    board.chip_temp = 70;
    board.chips = 76;
    board.expected_chips = 76;
    board.serial_number = "SN0";
    m.hashboards = {board};
    models::PoolData pool;
    pool.url = "stratum+tcp://127.0.0.1:3333";
    pool.user = "worker";
    pool.password = "x";
    pool.accepted = 10;
    pool.rejected = 2;
    m.pools = {pool};
    m.config = models::ConfigData{};
    m.config->pools = {"stratum+tcp://127.0.0.1:3333"};
    return m;
}

TEST_F(DevicesHandlerTest, SnapshotLeavesAbsentFansBoardsAndPoolsNull) {
    auto id = DevicesHandler::create(miner("127.0.5.10", 90.5));
    ASSERT_TRUE(id);
    auto row = query_one(connection(), "SELECT * FROM stats_devices WHERE id = ?", {*id});
    EXPECT_EQ(row->text("ip_addr"), "127.0.5.10");
    EXPECT_EQ(row->optional_real("hashrate"), 90.5);
    // Fans are numbered from 0, so fan_1_speed holds the second fan's 5500.
    EXPECT_EQ(row->optional_real("fan_1_speed"), 5500.0);
    EXPECT_EQ(row->optional_text("hashboard_slot_0_serial_number"), "SN0");
    EXPECT_EQ(row->optional_integer("accepted"), 10);
    // The stratum 0 username is taken from the pool's user field.
    EXPECT_EQ(row->optional_text("config_stratum_0_username"), "worker");
    for (const char* column : {"fan_2_speed", "fan_3_speed", "fan_psu_speed", "hashboard_slot_1_hashrate",
                               "hashboard_slot_2_serial_number", "config_stratum_1_url", "config_stratum_2_password"})
        EXPECT_TRUE(row->is_null(column)) << column;
}

TEST_F(DevicesHandlerTest, FailureIsReportedAsNoId) {
    // With the table gone the insert fails; create returns an empty optional and prints the error
    // to stdout.
    execute(connection(), "DROP TABLE stats_devices");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(DevicesHandler::create(miner("127.0.5.10", 1)));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[handle_cache]: Ошибка при сохранении данных в базу: "),
              std::string::npos);
}

TEST_F(DevicesHandlerTest, LatestSnapshotPerHostOfTheSlash24) {
    DevicesHandler::create(miner("127.0.5.10", 1));
    DevicesHandler::create(miner("127.0.5.10", 2));
    DevicesHandler::create(miner("127.0.5.3", 3));
    DevicesHandler::create(miner("127.0.5.0", 4));  // network address: never read
    DevicesHandler::create(miner("127.0.6.1", 5));  // other network
    Subnet subnet;
    subnet.ip = "127.0.5.77";
    // The subnet is given without a prefix; the expected rows show it covers 127.0.5.x.
    auto rows = DevicesHandler::get_latest_devices_data({subnet});
    ASSERT_EQ(rows.size(), 2u);
    // Rows come in host order, so .3 precedes .10, which plain text order would reverse.
    EXPECT_EQ(rows[0].text("ip_addr"), "127.0.5.3");
    EXPECT_EQ(rows[1].text("ip_addr"), "127.0.5.10");
    EXPECT_EQ(rows[1].optional_real("hashrate"), 2.0);
    // The returned rows do not carry the id or timestamp columns, so at throws for them.
    EXPECT_THROW(rows[0].at("id"), std::out_of_range);
    EXPECT_THROW(rows[0].at("timestamp"), std::out_of_range);

    // A subnet with a prefix stops the walk; what was gathered stays.
    Subnet with_prefix;
    with_prefix.ip = "127.0.6.0/24";
    testing::internal::CaptureStdout();
    // The first subnet is read, then the prefixed one raises an error that is printed, and the
    // walk ends there.
    rows = DevicesHandler::get_latest_devices_data({subnet, with_prefix});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[handle_cache]: Ошибка при получении данных из devices_stats: "),
              std::string::npos);
    EXPECT_EQ(rows.size(), 2u);
}

TEST_F(DevicesHandlerTest, ChangeConfigJobStoresThreeStrata) {
    const nlohmann::json s0 = {{"url", "stratum+tcp://127.0.0.1:1"}, {"username", "u0"}, {"password", "p0"}};
    const nlohmann::json s1 = {{"url", "u1"}, {"username", "n1"}, {"password", "p1"}};
    const nlohmann::json s2 = {{"url", "u2"}, {"username", "n2"}, {"password", "p2"}};
    testing::internal::CaptureStdout();
    auto id = ChangeConfigHandler::create_change_config_job("127.0.5.10", s0, s1, s2);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(id);
    EXPECT_NE(out.find("[handle_cache]: Задание на изменение конфигурации для 127.0.5.10 успешно создано. Row ID: " +
                       std::to_string(*id)),
              std::string::npos);
    auto row = query_one(connection(), "SELECT * FROM jobs_changeconfig WHERE id = ?", {*id});
    // A new job starts with status 0 and a NULL password.
    EXPECT_EQ(row->integer("status"), 0);
    EXPECT_TRUE(row->is_null("password"));
    EXPECT_EQ(row->text("config_stratum_0_url"), "stratum+tcp://127.0.0.1:1");
    EXPECT_EQ(row->text("config_stratum_2_password"), "p2");

    testing::internal::CaptureStdout();
    // The second stratum lacks a password, so the job is not created and an error is printed.
    EXPECT_FALSE(ChangeConfigHandler::create_change_config_job("127.0.5.10", s0, {{"url", "u"}, {"username", "n"}}, s2));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "[handle_cache]: Ошибка при создании задания на изменение конфигурации: "),
              std::string::npos);
    // Only the first job remains, so the failed attempt left no row.
    EXPECT_EQ(test::count_rows("jobs_changeconfig"), 1);
}

TEST_F(DevicesHandlerTest, SweepDeletesSnapshotsOlderThanTenMinutes) {
    const auto now = std::chrono::system_clock::now();
    for (int minutes : {11, 9}) {
        auto id = DevicesHandler::create(miner("127.0.5." + std::to_string(minutes), 1));
        execute(connection(), "UPDATE stats_devices SET timestamp = ? WHERE id = ?",
                {format_timestamp(now - std::chrono::minutes(minutes)), *id});
    }
    // With a 10-minute window ending at now, only the 11-minute snapshot is older, so one row is
    // deleted.
    EXPECT_EQ(delete_old_device_snapshots(now, std::chrono::minutes(10)), 1);
    auto rows = query(connection(), "SELECT ip_addr FROM stats_devices");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("ip_addr"), "127.0.5.9");
}

TEST_F(DevicesHandlerTest, SweepLoopLogsEachPassAndStops) {
    std::stop_source stop;
    // The loop gets the stop token plus a pair of durations of 60 s and 600 s.
    std::thread sweeper([&] { run_devices_retention(stop.get_token(), {std::chrono::seconds(60), std::chrono::seconds(600)}); });
    bool logged = false;
    // Polls up to 100 times at 50 ms, about 5 s in all, so a pass must be logged well before the
    // 60 s setting elapses.
    for (int i = 0; i < 100 && !logged; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The table is empty, so the expected pass reports 0 rows deleted.
        logged = test::read_logs(home_.log_dir()).find("Stats_Devices: 0 записей удалено.") != std::string::npos;
    }
    stop.request_stop();
    // join returns only once the loop has seen the stop request.
    sweeper.join();
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace kelvan::database
