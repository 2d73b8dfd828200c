// The database layout checked by introspection (PRAGMA table_info / foreign_key_list /
// index_list) against a table of what every table must hold, written out independently of
// the schema code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include "database/connection.hpp"
#include "database/init_db.hpp"
#include "database/sql.hpp"
#include "support/services.hpp"

namespace kelvan::database {
namespace {

struct ExpectedTable {
    std::string name;
    // "name TYPE" per column after `id`, separated by "; "; a trailing "?" marks a nullable column.
    std::string columns;
    // "column->table CASCADE|SET NULL", separated by "; ".
    std::string foreign_keys;
    // index names; a trailing "!" marks a unique index.
    std::string indexes;
};

// Shared final column of the per-reading stats tables generated in the loops below.
const std::string READING_TAIL = "timestamp DATETIME";

// Builds all 31 tables: 6 written out directly, 5 PID reading tables, 5 frequency-changer reading
// tables, 2 tables for each of the 3 sensor kinds, 7 single humidity, temperature and scheduler
// tables, then stats_devices and jobs_changeconfig.
std::vector<ExpectedTable> expected_tables() {
    std::vector<ExpectedTable> t = {
        {"settings",
         "key VARCHAR(255); type VARCHAR(255); value_int INTEGER?; value_float REAL?; value_str VARCHAR(255)?; "
         "value_bool INTEGER?",
         "", "settings_key!"},
        {"subnetworks", "enable INTEGER; name VARCHAR(255)?; ip VARCHAR(255); password VARCHAR(255)?; timestamp DATETIME",
         "", ""},
        {"elmeters",
         "number INTEGER; enable INTEGER; topic TEXT; transformation_ratio INTEGER; max_kwh REAL; timestamp DATETIME", "",
         "elmeters_number!"},
        {"stats_elmeter",
         "topic TEXT; elmeter_id INTEGER; original_value REAL; transformed_value REAL; transformation_ratio REAL; "
         "timestamp DATETIME",
         "elmeter_id->elmeters CASCADE", "stats_elmeter_elmeter_id; stats_elmeter_elmeter_id_timestamp"},
        {"pid_controllers",
         "enable INTEGER; name TEXT; topic_enabled_set TEXT; topic_enabled_get TEXT; topic_target_temperature_set TEXT; "
         "topic_target_temperature_get TEXT; topic_proportional_coefficient_set TEXT; "
         "topic_proportional_coefficient_get TEXT; topic_integral_coefficient_set TEXT; "
         "topic_integral_coefficient_get TEXT; topic_differential_coefficient_set TEXT; "
         "topic_differential_coefficient_get TEXT; timestamp DATETIME",
         "", ""},
        {"frequency_changers",
         "enable INTEGER; name TEXT; min_frequency INTEGER; max_frequency INTEGER; pid_controller_id INTEGER?; "
         "topic_frequency_set TEXT?; topic_frequency_get TEXT?; topic_start_set TEXT?; topic_reset_set TEXT?; "
         "topic_mode_get TEXT?; topic_current_get TEXT?; topic_power_get TEXT?; topic_error_get TEXT?; "
         "timestamp DATETIME",
         "pid_controller_id->pid_controllers SET NULL", "frequency_changers_pid_controller_id"},
    };
    // Each pair is a reading suffix and the SQL type of that table's value column.
    const std::vector<std::pair<std::string, std::string>> pid_readings = {
        {"enabled", "INTEGER"},
        {"target_temperature", "REAL"},
        {"proportional_coefficient", "REAL"},
        {"integral_coefficient", "REAL"},
        {"differential_coefficient", "REAL"}};
    for (const auto& [what, type] : pid_readings) {
        std::string name = "stats_pid_controllers_" + what;
        // For example, "enabled" gives stats_pid_controllers_enabled with "value INTEGER", the
        // foreign key pid_controller_id->pid_controllers CASCADE, and the indexes
        // stats_pid_controllers_enabled_pid_controller_id and
        // stats_pid_controllers_enabled_pid_controller_id_timestamp.
        t.push_back({name, "topic TEXT; pid_controller_id INTEGER; value " + type + "; " + READING_TAIL,
                     "pid_controller_id->pid_controllers CASCADE",
                     name + "_pid_controller_id; " + name + "_pid_controller_id_timestamp"});
    }
    const std::vector<std::pair<std::string, std::string>> fc_readings = {
        {"frequency", "REAL"}, {"mode", "INTEGER"}, {"current", "REAL"}, {"power", "REAL"}, {"error", "REAL"}};
    for (const auto& [what, type] : fc_readings) {
        std::string name = "stats_frequency_changers_" + what;
        t.push_back({name, "topic TEXT; frequency_changer_id INTEGER; value " + type + "; " + READING_TAIL,
                     "frequency_changer_id->frequency_changers CASCADE",
                     name + "_frequency_changer_id; " + name + "_frequency_changer_id_timestamp"});
    }
    // Each kind yields a parent sensors_<kind> table and a stats_sensors_<kind> child. The child's
    // key column uses the singular prefix: for voltage it is sensor_voltage_id referencing
    // sensors_voltage, and the child is indexed as stats_sensors_voltage_sensor_voltage_id plus a
    // _timestamp variant.
    for (std::string kind : {"voltage", "current", "power"}) {
        t.push_back({"sensors_" + kind, "name TEXT; enable INTEGER; topic TEXT; coefficient INTEGER; timestamp DATETIME",
                     "", ""});
        std::string name = "stats_sensors_" + kind, parent = "sensor_" + kind + "_id";
        t.push_back({name,
                     "topic TEXT; " + parent +
                         " INTEGER; original_value REAL; transformed_value REAL; coefficient INTEGER; timestamp DATETIME",
                     parent + "->sensors_" + kind + " CASCADE",
                     name + "_" + parent + "; " + name + "_" + parent + "_timestamp"});
    }
    t.push_back({"sensors_humidity_groups",
                 "name TEXT; success_humidity_min REAL; success_humidity_max REAL; warning_humidity_min REAL; "
                 "warning_humidity_max REAL; timestamp DATETIME",
                 "", ""});
    t.push_back({"sensors_humidity", "enable INTEGER; group_id INTEGER; name TEXT; topic TEXT; timestamp DATETIME",
                 "group_id->sensors_humidity_groups CASCADE", "sensors_humidity_group_id"});
    t.push_back({"sensors_temperature_groups",
                 "name TEXT; success_temp_min REAL; success_temp_max REAL; warning_temp_min REAL; warning_temp_max REAL; "
                 "timestamp DATETIME",
                 "", ""});
    t.push_back({"sensors_temperature",
                 "enable INTEGER; group_id INTEGER; name TEXT; topic TEXT; unit VARCHAR(1); timestamp DATETIME",
                 "group_id->sensors_temperature_groups CASCADE", "sensors_temperature_group_id"});
    // These two reading tables have no foreign key, only the composite index, which is why their
    // rows outlive a deleted sensor in the delete test below.
    t.push_back({"stats_sensor_humidity", "topic TEXT; id_sensor_humidity INTEGER; value REAL; timestamp DATETIME", "",
                 "stats_sensor_humidity_id_sensor_humidity_timestamp"});
    t.push_back({"stats_sensor_temperature", "topic TEXT; id_sensor_temperature INTEGER; value REAL; timestamp DATETIME",
                 "", "stats_sensor_temperature_id_sensor_temperature_timestamp"});
    t.push_back({"jobs_schedulermanagement",
                 "status INTEGER; id_ip INTEGER; password TEXT?; power_state INTEGER; start_time INTEGER; "
                 "end_time INTEGER; timestamp DATETIME",
                 "", ""});
    // The same 9 stratum columns (3 strata × url/username/password) are built twice: required for
    // jobs_changeconfig and nullable for stats_devices. Each entry ends in "; " so it can be
    // concatenated directly before the next column.
    std::string strata, strata_nullable;
    for (int i = 0; i < 3; ++i)
        for (std::string part : {"url", "username", "password"}) {
            std::string c = "config_stratum_" + std::to_string(i) + "_" + part + " TEXT";
            strata += c + "; ";
            strata_nullable += c + "?; ";
        }
    std::string boards;
    // Six nullable columns per hashboard slot × 3 slots = 18 columns, each also ending in "; ".
    for (int i = 0; i < 3; ++i) {
        std::string p = "hashboard_slot_" + std::to_string(i) + "_";
        boards += p + "hashrate REAL?; " + p + "temp REAL?; " + p + "temp_chips REAL?; " + p + "chips INTEGER?; " + p +
                  "expected_chips INTEGER?; " + p + "serial_number TEXT?; ";
    }
    // In stats_devices only ip_addr and timestamp are NOT NULL.
    t.push_back({"stats_devices",
                 "ip_addr TEXT; uptime INTEGER?; mac_addr TEXT?; model TEXT?; firmware TEXT?; algorithm TEXT?; "
                 "hashrate REAL?; expected_hashboards INTEGER?; expected_chips INTEGER?; expected_fans INTEGER?; "
                 "temperature_avg REAL?; wattage REAL?; total_chips INTEGER?; fan_0_speed REAL?; fan_1_speed REAL?; "
                 "fan_2_speed REAL?; fan_3_speed REAL?; fan_psu_speed REAL?; " +
                     boards + strata_nullable + "accepted INTEGER?; rejected INTEGER?; timestamp DATETIME",
                 "", ""});
    t.push_back({"jobs_changeconfig", "status INTEGER; ip_addr TEXT; password TEXT?; " + strata + "timestamp DATETIME",
                 "", ""});
    return t;
}

// Splits on the exact two-character separator "; ". For "a; b": end = 1 gives "a" and start = 3;
// then no separator is found, so end = 4 gives "b". A trailing "; " produces no empty last
// element, because start then equals the size.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("; ", start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// The table name is quoted as an identifier, so a name containing special characters is still read
// as one name.
std::vector<Row> pragma(const std::string& what, const std::string& table) {
    return query(connection(), "PRAGMA " + what + "(\"" + table + "\")");
}

class SchemaTest : public ::testing::Test {
protected:
    test::TempHome home_;
};

TEST_F(SchemaTest, FreshStartCreatesThirtyOneTablesAsDescribed) {
    init_db();
    const auto expected = expected_tables();
    // Checks the hand-written list itself before comparing it, so a dropped entry fails here
    // rather than as a confusing set difference.
    ASSERT_EQ(expected.size(), 31u);

    std::set<std::string> actual_names;
    // type = 'table' leaves out views and indexes; any extra or missing table fails the set
    // comparison.
    for (const Row& r : query(connection(), "SELECT name FROM sqlite_master WHERE type = 'table'"))
        actual_names.insert(r.text("name"));
    std::set<std::string> expected_names;
    for (const auto& t : expected) expected_names.insert(t.name);
    EXPECT_EQ(actual_names, expected_names);

    for (const ExpectedTable& table : expected) {
        SCOPED_TRACE(table.name);
        // Columns: id first, then the listed ones in order with their types and nullability.
        std::vector<std::string> columns;
        for (const Row& r : pragma("table_info", table.name)) {
            std::string c = r.text("name") + " " + r.text("type");
            // notnull is 0 for nullable columns, which gets the same "?" mark used in
            // ExpectedTable.columns.
            if (r.integer("notnull") == 0) c += "?";
            // id is checked on its own, as an INTEGER NOT NULL primary key, and kept out of the
            // list so that the comparison starts at the first listed column.
            if (r.text("name") == "id") {
                EXPECT_EQ(r.integer("pk"), 1);
                EXPECT_EQ(r.text("type"), "INTEGER");
                EXPECT_EQ(r.integer("notnull"), 1);
                continue;
            }
            columns.push_back(c);
        }
        EXPECT_EQ(columns, split(table.columns));

        std::set<std::string> fks;
        for (const Row& r : pragma("foreign_key_list", table.name)) {
            EXPECT_EQ(r.text("to"), "id");
            fks.insert(r.text("from") + "->" + r.text("table") + " " + r.text("on_delete"));
        }
        auto expected_fks = split(table.foreign_keys);
        EXPECT_EQ(fks, std::set<std::string>(expected_fks.begin(), expected_fks.end()));

        std::set<std::string> indexes;
        for (const Row& r : pragma("index_list", table.name))
            if (r.text("origin") == "c") indexes.insert(r.text("name") + (r.integer("unique") ? "!" : ""));
        auto expected_indexes = split(table.indexes);
        EXPECT_EQ(indexes, std::set<std::string>(expected_indexes.begin(), expected_indexes.end()));
    }
}

TEST_F(SchemaTest, FolderAndFileArePrivateAndJournalIsWal) {
    init_db();
    struct stat st {};
    ASSERT_EQ(::stat(home_.database_path().c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits and keeps only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home_.database_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(query_one(connection(), "PRAGMA journal_mode")->text("journal_mode"), "wal");
    // SQLite enables foreign_keys per connection, so this shows connection() turns it on, which
    // the cascade checks below depend on.
    EXPECT_EQ(query_one(connection(), "PRAGMA foreign_keys")->integer("foreign_keys"), 1);
}

TEST_F(SchemaTest, DeleteActionsAndChecksOfTheTables) {
    init_db();
    SQLite::Database& db = connection();
    // One timestamp is shared by every insert below.
    const std::string ts = now_timestamp();
    // Temperature group -> sensors cascade; readings of a sensor have no foreign key and stay.
    auto group = insert(db, "INSERT INTO sensors_temperature_groups (name, success_temp_min, success_temp_max, "
                            "warning_temp_min, warning_temp_max, timestamp) VALUES ('g', 1, 2, 3, 4, ?)", {ts});
    auto sensor = insert(db, "INSERT INTO sensors_temperature (enable, group_id, name, topic, unit, timestamp) "
                             "VALUES (1, ?, 's', 't', 'C', ?)", {group, ts});
    insert(db, "INSERT INTO stats_sensor_temperature (topic, id_sensor_temperature, value, timestamp) VALUES "
               "('t', ?, 20.5, ?)", {sensor, ts});
    execute(db, "DELETE FROM sensors_temperature_groups WHERE id = ?", {group});
    EXPECT_EQ(query(db, "SELECT id FROM sensors_temperature").size(), 0u);
    // The reading survives because stats_sensor_temperature has no foreign key to the deleted
    // sensor.
    EXPECT_EQ(query(db, "SELECT id FROM stats_sensor_temperature").size(), 1u);

    // Unit outside C/F fails the check.
    group = insert(db, "INSERT INTO sensors_temperature_groups (name, success_temp_min, success_temp_max, "
                       "warning_temp_min, warning_temp_max, timestamp) VALUES ('g', 1, 2, 3, 4, ?)", {ts});
    // 'K' violates the unit check, so the insert throws SQLite::Exception.
    EXPECT_THROW(execute(db, "INSERT INTO sensors_temperature (enable, group_id, name, topic, unit, timestamp) "
                             "VALUES (1, ?, 's', 't', 'K', ?)", {group, ts}),
                 SQLite::Exception);

    // PID controller -> frequency changers set null.
    std::string pid_sql = "INSERT INTO pid_controllers (enable, name";
    std::string marks = "1, 'p'";
    // Appends all 10 topic columns (5 readings × set/get) with a matching ", 'x'" each, because
    // every topic column of pid_controllers is NOT NULL.
    for (const char* w : {"enabled", "target_temperature", "proportional_coefficient", "integral_coefficient",
                          "differential_coefficient"})
        for (const char* d : {"set", "get"}) {
            pid_sql += std::string(", topic_") + w + "_" + d;
            marks += ", 'x'";
        }
    auto pid = insert(db, pid_sql + ", timestamp) VALUES (" + marks + ", ?)", {ts});
    // The frequency-changer topic columns are nullable, so they are left out here.
    auto fc = insert(db, "INSERT INTO frequency_changers (enable, name, min_frequency, max_frequency, "
                         "pid_controller_id, timestamp) VALUES (1, 'f', 10, 50, ?, ?)", {pid, ts});
    execute(db, "DELETE FROM pid_controllers WHERE id = ?", {pid});
    // ON DELETE SET NULL keeps the frequency-changer row and only clears its link.
    EXPECT_TRUE(query_one(db, "SELECT pid_controller_id FROM frequency_changers WHERE id = ?", {fc})
                    ->is_null("pid_controller_id"));

    // Meter -> readings cascade; a reading of a missing meter is refused.
    auto meter = insert(db, "INSERT INTO elmeters (number, enable, topic, transformation_ratio, max_kwh, timestamp) "
                            "VALUES (7, 1, 't', 1, 100, ?)", {ts});
    insert(db, "INSERT INTO stats_elmeter (topic, elmeter_id, original_value, transformed_value, "
               "transformation_ratio, timestamp) VALUES ('t', ?, 1, 1, 1, ?)", {meter, ts});
    execute(db, "DELETE FROM elmeters WHERE id = ?", {meter});
    EXPECT_EQ(query(db, "SELECT id FROM stats_elmeter").size(), 0u);
    // No meter has id 999, so foreign-key enforcement refuses the reading.
    EXPECT_THROW(insert(db, "INSERT INTO stats_elmeter (topic, elmeter_id, original_value, transformed_value, "
                            "transformation_ratio, timestamp) VALUES ('t', 999, 1, 1, 1, ?)", {ts}),
                 SQLite::Exception);
    // A second meter with the same number breaks the unique index.
    insert(db, "INSERT INTO elmeters (number, enable, topic, transformation_ratio, max_kwh, timestamp) "
               "VALUES (8, 1, 't', 1, 100, ?)", {ts});
    EXPECT_THROW(insert(db, "INSERT INTO elmeters (number, enable, topic, transformation_ratio, max_kwh, timestamp) "
                            "VALUES (8, 1, 't', 1, 100, ?)", {ts}),
                 SQLite::Exception);
}

// TZ is forced to UTC and applied with tzset, so the expected wall-clock text does not depend on
// the host zone. The setting persists for the rest of the process.
TEST(TimestampFormat, MicrosecondsShownUnlessZero) {
    using namespace std::chrono;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const system_clock::time_point base{seconds{1733824800}};  // 2024-12-10 10:00:00 UTC
    EXPECT_EQ(format_timestamp(base), "2024-12-10 10:00:00");
    EXPECT_EQ(format_timestamp(base + microseconds{1}), "2024-12-10 10:00:00.000001");
    // The fractional part is always six digits, padded with zeros and never trimmed.
    EXPECT_EQ(format_timestamp(base + microseconds{250000}), "2024-12-10 10:00:00.250000");
}

}  // namespace
}  // namespace kelvan::database
