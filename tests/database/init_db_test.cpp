// Start-up initialisation: seeding, idempotence, old layouts, and the "InitDB" process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "database/connection.hpp"
#include "database/db_test_support.hpp"
#include "database/init_db.hpp"
#include "database/sql.hpp"
#include "support/services.hpp"

namespace kelvan::database {
namespace {

// Each test gets its own test::TempHome; the tests read the log folder through home_.log_dir(), so
// log searches only see lines written during that test.
class InitDbTest : public ::testing::Test {
protected:
    test::TempHome home_;
};

// On a fresh database every key must be seeded in declaration order, with its type and exactly one
// typed value column filled.
TEST_F(InitDbTest, SeedsEveryKeyWithItsTypeAndDefaultInDeclarationOrder) {
    init_db();
    // ORDER BY id ties the check to insertion order, so reordering the seed list fails here even
    // if the set of rows stays the same.
    const auto rows = query(connection(), "SELECT * FROM settings ORDER BY id");
    struct Expected {
        const char* key;
        const char* type;
        // DbValue holds what the column must contain; bool keys are compared as int64 0 or 1.
        DbValue value;
    };
    using namespace std::string_literals;
    const std::vector<Expected> expected = {
        {"kelvan_cloud_address", "str", "127.0.0.1:9094"s},
        {"kelvan_cloud_user", "str", ""s},
        {"kelvan_cloud_password", "str", ""s},
        {"agent_name", "str", "Без названия"s},
        {"agent_timezone", "str", "Без названия"s},
        {"mqtt_enabled", "bool", std::int64_t{0}},
        {"mqtt_address", "str", ""s},
        {"notifications_tg_id", "str", ""s},
        {"module_elmeters_enabled", "bool", std::int64_t{1}},
        {"module_scheduler_enabled", "bool", std::int64_t{1}},
        {"module_scheduler_threads", "int", std::int64_t{20}},
        {"module_sensors_power_enabled", "bool", std::int64_t{1}},
        {"module_sensors_current_enabled", "bool", std::int64_t{1}},
        {"module_sensors_voltage_enabled", "bool", std::int64_t{1}},
    };
    // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of either
    // vector.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(rows[i].text("key"), expected[i].key);
        EXPECT_EQ(rows[i].text("type"), expected[i].type);
        // Only the column named value_<type> may hold the default. For example, type "int" for
        // module_scheduler_threads selects value_int = 20, and value_float, value_str and
        // value_bool must all be NULL.
        for (const char* column : {"value_int", "value_float", "value_str", "value_bool"}) {
            if (std::string("value_") + expected[i].type == column)
                EXPECT_EQ(rows[i].at(column), expected[i].value);
            else
                EXPECT_TRUE(rows[i].is_null(column)) << column;
        }
    }
    // The same log line is what the process test below polls for as its readiness signal.
    EXPECT_NE(test::read_logs(home_.log_dir()).find("База данных и таблицы успешно созданы."), std::string::npos);
}

TEST_F(InitDbTest, SecondStartKeepsChangedAndForeignRows) {
    init_db();
    // Changes a default so that a reseed would show up as a reset to "Без названия".
    execute(connection(), "UPDATE settings SET value_str = 'Ферма' WHERE key = 'agent_name'");
    // A row whose type no longer matches its key stays untouched too.
    execute(connection(), "UPDATE settings SET type = 'str', value_bool = NULL WHERE key = 'mqtt_enabled'");
    // The second run must neither reset changed rows nor add duplicates, which the count of 14
    // below confirms.
    init_db();
    EXPECT_EQ(query_one(connection(), "SELECT value_str FROM settings WHERE key = 'agent_name'")->text("value_str"),
              "Ферма");
    auto mqtt = query_one(connection(), "SELECT type, value_bool FROM settings WHERE key = 'mqtt_enabled'");
    EXPECT_EQ(mqtt->text("type"), "str");
    EXPECT_TRUE(mqtt->is_null("value_bool"));
    EXPECT_EQ(test::count_rows("settings"), 14);
}

// A table that already exists with a different column set is left as it is; init_db creates the
// missing tables around it and does not alter this one.
TEST_F(InitDbTest, ExistingTableOfAnOlderLayoutStaysUnchanged) {
    execute(connection(), "CREATE TABLE subnetworks (id INTEGER NOT NULL PRIMARY KEY, enable INTEGER NOT NULL, "
                          "ip VARCHAR(255) NOT NULL, timestamp DATETIME NOT NULL)");
    init_db();
    std::vector<std::string> columns;
    for (const Row& r : query(connection(), "PRAGMA table_info(subnetworks)")) columns.push_back(r.text("name"));
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "enable", "ip", "timestamp"}));
    EXPECT_EQ(test::count_rows("settings"), 14);
}

TEST_F(InitDbTest, FailedSeedLeavesNoTableBehind) {
    // A view named like a settings table makes the creation fail half-way; the one
    // transaction rolls back the tables created before it.
    execute(connection(), "CREATE VIEW stats_elmeter AS SELECT 1 AS x");
    // Called in-process, init_db lets the SQLite::Exception escape instead of logging and
    // continuing.
    EXPECT_THROW(init_db(), SQLite::Exception);
    EXPECT_FALSE(connection().tableExists("settings"));
    EXPECT_FALSE(connection().tableExists("subnetworks"));
}

// run_init_db keeps running after initialisation, so it runs in a forked child while the parent
// polls the logs and signals it.
TEST_F(InitDbTest, ProcessInitialisesIdlesAndEndsWithZeroOnSigterm) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the child's atexit handlers and static destructors, so the exit status is
    // exactly run_init_db's return value.
    if (child == 0) ::_exit(run_init_db());

    bool ready = false;
    // Polls at most 200 × 50 ms = 10 s for the success line.
    for (int i = 0; i < 200 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready = test::read_logs(home_.log_dir()).find("База данных и таблицы успешно созданы.") != std::string::npos;
    }
    ASSERT_TRUE(ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    // With WNOHANG, waitpid returns 0 only while the child is still running, which proves it did
    // not exit right after seeding.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the process must keep idling";
    ::kill(child, SIGTERM);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED must hold before WEXITSTATUS is read: SIGTERM has to lead to a normal return of 0,
    // not a death by signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string logs = test::read_logs(home_.log_dir());
    EXPECT_NE(logs.find("Инициализация модуля init_cache..."), std::string::npos);
    EXPECT_NE(logs.find("init_cache процесс остановлен."), std::string::npos);
    // The child seeded the same database file that the parent reads here.
    EXPECT_EQ(test::count_rows("settings"), 14);
}

TEST_F(InitDbTest, ProcessStaysUpWhenInitialisationFails) {
    // A view holding the name settings makes initialisation fail inside the child.
    execute(connection(), "CREATE VIEW settings AS SELECT 1 AS x");
    // Closes the parent's connection so that no open SQLite handle is carried into the child
    // across fork.
    close_connection();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(run_init_db());
    bool logged = false;
    for (int i = 0; i < 200 && !logged; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Same 10 s budget, this time waiting for the error prefix.
        logged = test::read_logs(home_.log_dir()).find("Ошибка при инициализации базы данных: ") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    int status = 0;
    // A failed initialisation must still leave the process idling rather than exiting.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
    ::kill(child, SIGTERM);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // SIGTERM still gives a clean exit status of 0 after the failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kelvan::database
