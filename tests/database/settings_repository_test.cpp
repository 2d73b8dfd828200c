/*
 * Tests SettingsRepository, which reads and writes typed settings through the settings table that
 * database::init_db seeds. get picks the value column from the key's declared type, falls back to
 * the key's default (with a warning) when the table is missing, and rejects stored values of
 * another type. set checks the value's type before writing, returns false when the key has no row,
 * and does not create that row. Failures surface as SettingsError, with messages naming the key.
 */
#include "config/settings_repository.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "database/connection.hpp"
#include "database/db_test_support.hpp"
#include "database/init_db.hpp"
#include "database/sql.hpp"
#include "support/services.hpp"

namespace kelvan::config {
namespace {

using models::ConfigKey;
using models::SettingValue;
using namespace std::string_literals;

class SettingsRepositoryTest : public ::testing::Test {
protected:
    test::TempHome home_;
};

// list_all follows the order of all_config_keys, and info(key) must map each key back to itself.
TEST_F(SettingsRepositoryTest, FreshDatabaseGivesEveryDefaultInOrder) {
    database::init_db();
    const auto all = SettingsRepository::list_all();
    ASSERT_EQ(all.size(), 14u);
    const auto keys = models::all_config_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(all[i].first, keys[i].key_name);
        EXPECT_EQ(all[i].second, keys[i].default_value) << all[i].first;
        EXPECT_EQ(models::info(keys[i].key).key, keys[i].key);
    }
    EXPECT_EQ(SettingsRepository::get(ConfigKey::AGENT_NAME), SettingValue("Без названия"s));
    EXPECT_EQ(SettingsRepository::get(ConfigKey::MODULE_SCHEDULER_THREADS), SettingValue(std::int64_t{20}));
    // A bool key comes back as SettingValue(bool) even though it is stored as integer 0 or 1.
    EXPECT_EQ(SettingsRepository::get(ConfigKey::MQTT_ENABLED), SettingValue(false));
}

TEST_F(SettingsRepositoryTest, MissingTableGivesDefaultAndWarnsEachTime) {
    // Without init_db there is no settings table, yet get returns the default instead of throwing.
    EXPECT_EQ(SettingsRepository::get(ConfigKey::MODULE_ELMETERS_ENABLED), SettingValue(true));
    EXPECT_EQ(SettingsRepository::get(ConfigKey::MODULE_ELMETERS_ENABLED), SettingValue(true));
    const std::string logs = test::read_logs(home_.log_dir());
    const std::string warning = "Таблица `settings` отсутствует. Использую значение по умолчанию для `module_elmeters_enabled`.";
    const auto first = logs.find(warning);
    ASSERT_NE(first, std::string::npos);
    // Searching again from first + 1 proves the warning is logged on each call, not only once.
    EXPECT_NE(logs.find(warning, first + 1), std::string::npos);
    try {
        // set has no fallback; the SQLite error is wrapped in SettingsError with the key in its
        // message.
        SettingsRepository::set(ConfigKey::AGENT_NAME, "x"s);
        FAIL();
    } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), "Ошибка при сохранении настройки `agent_name`: no such table: settings");
    }
}

TEST_F(SettingsRepositoryTest, DeletedRowIsRecreatedByGetNotBySet) {
    database::init_db();
    database::execute(database::connection(), "DELETE FROM settings WHERE key = 'agent_name'");
    // set reports false for a missing row and does not insert it. The following get restores the
    // row with its default, which brings the count back to 14.
    EXPECT_FALSE(SettingsRepository::set(ConfigKey::AGENT_NAME, "Ферма"s));
    EXPECT_EQ(SettingsRepository::get(ConfigKey::AGENT_NAME), SettingValue("Без названия"s));
    EXPECT_EQ(test::count_rows("settings"), 14);
}

struct SetCase {
    const char* name;
    ConfigKey key;
    SettingValue value;
    std::optional<std::string> error;  // nullopt: accepted
    // Cases run in order on one database, so read_back is whatever the last accepted set left. For
    // example, "bool counts as int" stores true as 1, so the rejected 2.5 in the next case still
    // reads back 1.
    SettingValue read_back;
};

TEST_F(SettingsRepositoryTest, SetChecksTheValueTypeFirst) {
    database::init_db();
    const std::vector<SetCase> cases = {
        {"bool for bool", ConfigKey::MQTT_ENABLED, true, std::nullopt, true},
        {"int for bool", ConfigKey::MQTT_ENABLED, std::int64_t{1},
         "Неверный тип для `mqtt_enabled`: int (ожидался bool)", true},
        {"str for bool", ConfigKey::MQTT_ENABLED, "true"s, "Неверный тип для `mqtt_enabled`: str (ожидался bool)", true},
        {"int for int", ConfigKey::MODULE_SCHEDULER_THREADS, std::int64_t{30}, std::nullopt, std::int64_t{30}},
        {"bool counts as int", ConfigKey::MODULE_SCHEDULER_THREADS, true, std::nullopt, std::int64_t{1}},
        {"float for int", ConfigKey::MODULE_SCHEDULER_THREADS, 2.5,
         "Неверный тип для `module_scheduler_threads`: float (ожидался int)", std::int64_t{1}},
        {"str for str", ConfigKey::MQTT_ADDRESS, "127.0.0.1"s, std::nullopt, "127.0.0.1"s},
        {"int for str", ConfigKey::MQTT_ADDRESS, std::int64_t{5}, "Неверный тип для `mqtt_address`: int (ожидался str)",
         "127.0.0.1"s},
        {"bool for str", ConfigKey::AGENT_NAME, false, "Неверный тип для `agent_name`: bool (ожидался str)",
         "Без названия"s},
        {"quote in text is a value", ConfigKey::AGENT_NAME, "x'); DROP TABLE settings; --"s, std::nullopt,
         "x'); DROP TABLE settings; --"s},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A rejected case must leave the stored value as it was, which the get after each case
        // checks.
        if (c.error) {
            try {
                SettingsRepository::set(c.key, c.value);
                ADD_FAILURE() << "accepted";
            } catch (const SettingsError& e) {
                EXPECT_EQ(std::string(e.what()), *c.error);
            }
        } else {
            EXPECT_TRUE(SettingsRepository::set(c.key, c.value));
        }
        EXPECT_EQ(SettingsRepository::get(c.key), c.read_back);
    }
}

struct StoredCase {
    const char* name;
    const char* sql;  // changes the row of `key`
    ConfigKey key;
    std::string error;
};

// Each case seeds afresh, corrupts one row, expects get to throw, and then drops the table so the
// next case's init_db seeds it again.
TEST_F(SettingsRepositoryTest, GetReadsTheKeysColumnAndRefusesOtherTypes) {
    const std::vector<StoredCase> cases = {
        {"declared str now bool", "UPDATE settings SET type = 'str', value_str = 'x', value_bool = NULL "
                                  "WHERE key = 'mqtt_enabled'",
         ConfigKey::MQTT_ENABLED, "Для `mqtt_enabled` ожидался `bool`, а в БД `null`"},
        {"text in int column", "UPDATE settings SET value_int = 'abc' WHERE key = 'module_scheduler_threads'",
         ConfigKey::MODULE_SCHEDULER_THREADS, "Для `module_scheduler_threads` ожидался `int`, а в БД `str`"},
        {"real in int column", "UPDATE settings SET value_int = 2.5 WHERE key = 'module_scheduler_threads'",
         ConfigKey::MODULE_SCHEDULER_THREADS, "Для `module_scheduler_threads` ожидался `int`, а в БД `float`"},
        {"two in bool column", "UPDATE settings SET value_bool = 2 WHERE key = 'module_elmeters_enabled'",
         ConfigKey::MODULE_ELMETERS_ENABLED, "Для `module_elmeters_enabled` ожидался `bool`, а в БД `int`"},
    };
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        database::init_db();
        database::execute(database::connection(), c.sql);
        try {
            SettingsRepository::get(c.key);
            ADD_FAILURE() << "accepted";
        } catch (const SettingsError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        database::execute(database::connection(), "DROP TABLE settings");
    }
}

TEST_F(SettingsRepositoryTest, ValueWrittenOnOneConnectionIsSeenOnAnother) {
    database::init_db();
    ASSERT_TRUE(SettingsRepository::set(ConfigKey::MQTT_ADDRESS, "127.0.0.1"s));
    SettingValue seen;
    // A value set on this thread must be readable from a new thread, so set's write is committed
    // by the time it returns.
    std::thread([&] { seen = SettingsRepository::get(ConfigKey::MQTT_ADDRESS); }).join();
    EXPECT_EQ(seen, SettingValue("127.0.0.1"s));
}

}  // namespace
}  // namespace kelvan::config
