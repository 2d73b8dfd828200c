/*
 * Tests ConfigHandler end to end on real files: loading documents of any shape, the exact saved
 * layout and permissions, the key check with and without automatic mode, locked updates, the
 * timezone command, and config_initialize's console flow. Each test creates its own TempHome, and
 * the tests rely on a default-constructed ConfigHandler reading and writing home.config_path().
 * LogCapture records "level text" lines of the named logger, so the tests check log messages
 * alongside the files. The checks are kept independent of machine state wherever a value depends
 * on it (local IP, KELVAN_TIMEZONE_COMMAND).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "config/config_file.hpp"
#include "config/config_handler.hpp"
#include "config/config_initialize.hpp"
#include "log_capture.hpp"
#include "support/services.hpp"
#include "utils/password.hpp"
#include "utils/paths.hpp"

namespace kelvan::config {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::TempHome;
using test::write_file;

// Only the permission bits are compared: a regular file's st_mode of 0100600 becomes 0600. A
// failed stat is recorded, and the zeroed struct then gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Json::parse throws on invalid text, so a broken file written by the code under test fails the
// test loudly.
Json read_json(const fs::path& p) { return Json::parse(read_file(p)); }

void write_config(const TempHome& home, const std::string& text) {
    // A fresh TempHome may lack the config folder (the automatic-mode test expects it to be
    // created), so the folder is made first.
    fs::create_directories(home.config_path().parent_path());
    write_file(home.config_path(), text);
}

// A complete file that passes the check outside automatic mode.
const char* const COMPLETE = R"({"config": [{"agent_id": "a1", "agent_api_key": "k", "agent_ip": "127.0.0.9",
  "auth": {"login": "op", "password": "h"}, "agent_name": "n", "connect_mqtt": false,
  "mqtt_address": "", "group_tg_id": "", "agent_address": "", "timezone": "UTC"}, {"subnetworks": []}],
  "modules": []})";

// Documents of wrong shapes: the handler must neither crash nor lose its defaults.
struct ShapeCase {
    // Used in SCOPED_TRACE, so a failing case can be told apart in the output.
    const char* name;
    const char* text;
    // INVALID for text that does not parse as JSON or is not an object; LOADED for any object,
    // whatever its members hold.
    LoadStatus status;
};

// Invalid UTF-8 counts as INVALID like unparsable text. Members of the wrong type inside an object
// are skipped, so those documents still load.
TEST(ConfigHandlerLoad, WrongShapesNeverCrashAndKeepDefaults) {
    const ShapeCase cases[] = {
        {"not json", "{not json", LoadStatus::INVALID},
        {"empty file", "", LoadStatus::INVALID},
        {"top-level array", "[1, 2]", LoadStatus::INVALID},
        {"top-level number", "5", LoadStatus::INVALID},
        {"top-level text", "\"config\"", LoadStatus::INVALID},
        {"top-level null", "null", LoadStatus::INVALID},
        {"invalid utf-8", "{\"config\": [{\"agent_name\": \"\xff\"}]}", LoadStatus::INVALID},
        {"empty object", "{}", LoadStatus::LOADED},
        {"config is text", R"({"config": "x", "modules": 5})", LoadStatus::LOADED},
        {"config entries are numbers", R"({"config": [1, 2, 3], "modules": [1, "x", null]})", LoadStatus::LOADED},
        {"auth is a list", R"({"config": [{"auth": [1]}, {"subnetworks": {"a": 1}}]})", LoadStatus::LOADED},
        {"modules of wrong types",
         R"({"modules": [{"scheduler_management": 5}, {"monitoring_miners": {"enable": true}},
             {"elmeters": "x"}, {"temperature_sensors": [1, "a", {"id": 1}]}, {"humidity_sensors": null}]})",
         LoadStatus::LOADED},
    };
    // Each case gets a fresh home, so no file or handler state leaks between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        write_config(home, c.text);
        // The handler sits in an optional so that construction can be wrapped in ASSERT_NO_THROW;
        // a throw ends the case before the member reads below.
        std::optional<ConfigHandler> handler;
        ASSERT_NO_THROW(handler.emplace());
        EXPECT_EQ(handler->load_status(), c.status);
        // These values are the defaults that no case may overwrite, even "modules of wrong types",
        // which names every module.
        EXPECT_EQ(handler->scheduler_management.main_loop_interval_seconds, 20);
        EXPECT_EQ(handler->monitoring_miners.max_concurrent_tasks, 15);
        EXPECT_EQ(handler->elmeters.enable, true);
        EXPECT_EQ(handler->main_config.auth.login, "");
        EXPECT_TRUE(handler->subnetworks.subnetworks.empty());
        EXPECT_TRUE(handler->temperature_sensors.sensors.empty());
        // With false, the check must report without throwing, even for a document that has no
        // "config" list.
        EXPECT_NO_THROW(handler->check_config_file(false));
        EXPECT_TRUE(handler->to_document().is_object());
    }
}

TEST(ConfigHandlerLoad, MessagesForBrokenAndUnreadableFiles) {
    TempHome home;
    write_config(home, "{oops");
    {
        // The first capture ends with its block, so the second capture only sees the
        // unreadable-file messages.
        LogCapture log("ConfigHandler");
        ConfigHandler handler;
        EXPECT_TRUE(log.contains("error Ошибка декодирования JSON из файла " + home.config_path().string() + "."));
    }
    fs::remove(home.config_path());
    // A folder at the file's path makes reading fail, which is reported as UNREADABLE, not
    // INVALID.
    fs::create_directory(home.config_path());  // a folder where the file should be: read fails
    LogCapture log("ConfigHandler");
    ConfigHandler handler;
    EXPECT_EQ(handler.load_status(), LoadStatus::UNREADABLE);
    EXPECT_TRUE(log.mentions("error Не удалось прочитать файл конфигурации: "));
}

TEST(ConfigHandlerLoad, ModulesLoadInOrderAndLaterElementsOverride) {
    TempHome home;
    // monitoring_miners appears in two module elements; the second carries only
    // main_loop_interval_seconds.
    write_config(home, R"({"config": [{"agent_name": "a"}],
        "modules": [{"monitoring_miners": [{"max_concurrent_tasks": 3}]},
                    {"monitoring_miners": [{"main_loop_interval_seconds": 9}],
                     "scheduler_management": [{"enable": true}]},
                    {"elmeters": [{"enable": false}, {"elmeters_topics": [{"id": 1}]}]}]})");
    ConfigHandler handler;
    EXPECT_EQ(handler.load_status(), LoadStatus::LOADED);
    // A later element overrides the names it carries; the others keep what the earlier one loaded.
    EXPECT_EQ(handler.monitoring_miners.max_concurrent_tasks, 3);
    EXPECT_EQ(handler.monitoring_miners.main_loop_interval_seconds, 9);
    EXPECT_EQ(handler.scheduler_management.enabled, true);
    EXPECT_EQ(handler.elmeters.enable, false);
    EXPECT_EQ(handler.elmeters.topics, Json::parse(R"([{"id": 1}])"));
    // A handler with no file holds null here (see the save test), but a loaded file without the
    // member gives false.
    EXPECT_EQ(handler.main_config.connect_mqtt, false);  // file without the member
}

// Saved files use a 4-space indent, keep non-ASCII text as written (unlike the server's dump_json)
// and keep member order as inserted, not sorted: "auth" sits between agent_ip and agent_name.
TEST(ConfigHandlerSave, ExactLayoutWithFourSpacesAndUnescapedCyrillic) {
    TempHome home;
    ConfigHandler handler;
    EXPECT_TRUE(handler.main_config.connect_mqtt.is_null());
    handler.main_config.set_agent_name("Ферма №1");
    handler.main_config.set_connect_mqtt(true);
    handler.main_config.auth.set_login("admin");
    handler.main_config.auth.password = "HASH";
    // The first subnetwork gets id 1, and a nullopt password is written as null.
    handler.subnetworks.add_subnetwork(true, "127.0.5.0/24", std::nullopt);
    handler.elmeters.add_elmeter(2, true, "m/2", 40);
    // The sensor gets id 1 and enable true, which this call does not pass.
    handler.temperature_sensors.add_sensor("Склад", "t/1", "C");
    ASSERT_TRUE(handler.save_config());
    const std::string expected = R"({
    "config": [
        {
            "agent_id": "",
            "agent_api_key": "",
            "agent_ip": "",
            "auth": {
                "login": "admin",
                "password": "HASH"
            },
            "agent_name": "Ферма №1",
            "connect_mqtt": true,
            "mqtt_address": "",
            "group_tg_id": "",
            "agent_address": "",
            "timezone": ""
        },
        {
            "subnetworks": [
                {
                    "id": 1,
                    "ip": "127.0.5.0/24",
                    "enable": true,
                    "password": null
                }
            ]
        }
    ],
    "modules": [
        {
            "scheduler_management": [
                {
                    "enable": false
                },
                {
                    "main_loop_interval_seconds": 20
                },
                {
                    "max_concurrent_tasks": 10
                },
                {
                    "miner_ping_timeout_seconds": 5
                },
                {
                    "miner_data_retrieve_timeout_seconds": 15
                },
                {
                    "auto_reboot_miner_on_failure": false
                }
            ]
        },
        {
            "monitoring_miners": [
                {
                    "enable": false
                },
                {
                    "main_loop_interval_seconds": 15
                },
                {
                    "max_concurrent_tasks": 15
                },
                {
                    "miner_ping_timeout_seconds": 5
                },
                {
                    "miner_data_retrieve_timeout_seconds": 15
                },
                {
                    "count_polling_attempts": 5
                }
            ]
        },
        {
            "elmeters": [
                {
                    "enable": true
                },
                {
                    "elmeters_topics": [
                        {
                            "id": 2,
                            "enable": true,
                            "topic": "m/2",
                            "transformation_ratio": 40
                        }
                    ]
                }
            ]
        },
        {
            "temperature_sensors": [
                {
                    "id": 1,
                    "name": "Склад",
                    "topic": "t/1",
                    "enable": true,
                    "unit": "C"
                }
            ]
        },
        {
            "humidity_sensors": []
        }
    ]
})";
    // The whole text is compared byte for byte, so any change in indent, escaping or member order
    // fails here.
    EXPECT_EQ(read_file(home.config_path()), expected);
    // The file is 0600 and its folder 0700, matching the mode used by create_private_dirs.
    EXPECT_EQ(mode_of(home.config_path()), 0600u);
    EXPECT_EQ(mode_of(home.config_path().parent_path()), 0700u);
    // Nothing but the file and its lock is left in the folder (no temporary files).
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(home.config_path().parent_path())) names.insert(e.path().filename());
    // config.json.lock stays beside the file, so the test expects exactly these two names.
    EXPECT_EQ(names, (std::set<std::string>{"config.json", "config.json.lock"}));
}

TEST(ConfigHandlerSave, ValuesOfWrongTypesAreWrittenBackAsFound) {
    TempHome home;
    // agent_id 7 is a number and connect_mqtt "yes" a string; a later element in monitoring_miners
    // can carry any value.
    write_config(home, R"({"config": [{"agent_id": 7, "connect_mqtt": "yes"}],
        "modules": [{"monitoring_miners": [{"max_concurrent_tasks": 15.0}, {"enable": "ten"}]}]})");
    ConfigHandler handler;
    ASSERT_TRUE(handler.save_config());
    Json saved = read_json(home.config_path());
    EXPECT_EQ(saved["config"][0]["agent_id"], 7);
    EXPECT_EQ(saved["config"][0]["connect_mqtt"], "yes");
    // Saved modules come in a fixed order, scheduler_management at [0] and monitoring_miners at
    // [1], and each module's members sit at fixed positions, max_concurrent_tasks at [2] and
    // enable at [0].
    EXPECT_EQ(saved["modules"][1]["monitoring_miners"][2]["max_concurrent_tasks"], 15.0);
    // 15.0 must stay a float: it is written back as found and not turned into the integer 15.
    EXPECT_TRUE(saved["modules"][1]["monitoring_miners"][2]["max_concurrent_tasks"].is_number_float());
    EXPECT_EQ(saved["modules"][1]["monitoring_miners"][0]["enable"], "ten");
}

TEST(ConfigHandlerSave, FolderThatCannotBeCreatedFailsWithMessage) {
    TempHome home;
    // A plain file at "blocker" makes creating blocker/config fail.
    write_file(home.path() / "blocker", "x");  // a file where a folder is needed
    LogCapture log("ConfigHandler");
    // An explicit path replaces the TempHome default.
    ConfigHandler handler(home.path() / "blocker" / "config" / "config.json");
    EXPECT_FALSE(handler.save_config());
    // The error names the folder that could not be created, followed by the system's reason.
    EXPECT_TRUE(log.mentions("error Не удалось создать директорию " + (home.path() / "blocker" / "config").string() + ": "));
}

TEST(ConfigHandlerCheck, AutomaticModeCreatesTheFileWithAllDefaults) {
    TempHome home;
    LogCapture log("ConfigHandler");
    ConfigHandler handler;
    // With no file present, automatic mode creates the folder and the file and reports success.
    ASSERT_TRUE(handler.check_config_file(true));
    EXPECT_TRUE(log.contains("info Создана директория для конфигурации: " + home.config_path().parent_path().string()));
    EXPECT_TRUE(log.contains("info Файл конфигурации отсутствует. Заполняем дефолтными значениями и создаём файл."));
    Json saved = read_json(home.config_path());
    const Json& main = saved["config"][0];
    EXPECT_EQ(main["agent_name"], "default_agent_name");
    // agent_ip is filled at creation; the test only asks for non-empty text, since the local
    // address depends on the machine.
    EXPECT_TRUE(main["agent_ip"].is_string());
    EXPECT_FALSE(main["agent_ip"].get<std::string>().empty());
    EXPECT_EQ(main["timezone"], "Europe/London");
    EXPECT_EQ(main["connect_mqtt"], false);
    EXPECT_EQ(main["auth"]["login"], "admin");
    for (const char* empty : {"agent_id", "agent_api_key", "mqtt_address", "group_tg_id", "agent_address"})
        EXPECT_EQ(main[empty], "") << empty;
    // Automatic mode writes every section, with empty lists where the user has entries yet to add.
    EXPECT_EQ(saved["config"][1], Json::parse(R"({"subnetworks": []})"));
    EXPECT_EQ(saved["modules"], Json::parse(R"([
        {"scheduler_management": [{"enable": false}, {"main_loop_interval_seconds": 20}, {"max_concurrent_tasks": 10},
            {"miner_ping_timeout_seconds": 5}, {"miner_data_retrieve_timeout_seconds": 15},
            {"auto_reboot_miner_on_failure": false}]},
        {"monitoring_miners": [{"enable": false}, {"main_loop_interval_seconds": 15}, {"max_concurrent_tasks": 15},
            {"miner_ping_timeout_seconds": 5}, {"miner_data_retrieve_timeout_seconds": 15},
            {"count_polling_attempts": 5}]},
        {"elmeters": [{"enable": true}, {"elmeters_topics": []}]},
        {"temperature_sensors": []},
        {"humidity_sensors": []}])"));

    // The random password is written once, beside the file, readable by the owner only,
    // and the stored value is its hash.
    fs::path password_file = home.config_path().parent_path() / "initial_admin_password";
    ASSERT_TRUE(fs::exists(password_file));
    EXPECT_EQ(mode_of(password_file), 0600u);
    std::string password = read_file(password_file);
    ASSERT_FALSE(password.empty());
    // The file may end in a newline, which is not part of the password.
    if (password.back() == '\n') password.pop_back();
    // The generated password is 20 characters.
    EXPECT_EQ(password.size(), 20u);
    std::string stored = main["auth"]["password"].get<std::string>();
    EXPECT_NE(stored, password);
    // The config holds a hash of the password, not the password itself, and verify_password
    // accepts the pair.
    EXPECT_TRUE(utils::verify_password(password, stored));
    EXPECT_TRUE(log.mentions(password_file.string()));
    // The log names the file where the password can be read, but never the password.
    EXPECT_FALSE(log.mentions(password));

    // A second automatic start keeps the hash and does not draw a new password.
    fs::remove(password_file);
    // The second run finds the file already complete, so no password is drawn and the password
    // file is not written again.
    ASSERT_TRUE(ConfigHandler().check_config_file(true));
    EXPECT_FALSE(fs::exists(password_file));
    EXPECT_EQ(read_json(home.config_path())["config"][0]["auth"]["password"], stored);
}

TEST(ConfigHandlerCheck, AdminPasswordFromEnvironment) {
    TempHome home;
    // When KELVAN_ADMIN_PASSWORD is set, its hash is stored instead of a generated password.
    ScopedEnv admin("KELVAN_ADMIN_PASSWORD", "Пароль-из-окружения");
    LogCapture log("ConfigHandler");
    ASSERT_TRUE(ConfigHandler().check_config_file(true));
    std::string stored = read_json(home.config_path())["config"][0]["auth"]["password"];
    EXPECT_TRUE(utils::verify_password("Пароль-из-окружения", stored));
    // No password file is written, because the operator already knows the password.
    EXPECT_FALSE(fs::exists(home.config_path().parent_path() / "initial_admin_password"));
    EXPECT_FALSE(log.mentions("Пароль-из-окружения"));
}

TEST(ConfigHandlerCheck, WithoutAutomaticModeMissingFileFailsSilently) {
    TempHome home;
    LogCapture log("ConfigHandler");
    // Without automatic mode a missing file only returns false: nothing is logged at error level
    // and no file is created.
    EXPECT_FALSE(ConfigHandler().check_config_file(false));
    EXPECT_EQ(log.count_level("error"), 0u);
    EXPECT_FALSE(fs::exists(home.config_path()));
}

struct MissingKeysCase {
    const char* name;
    // Edits the COMPLETE document before it is written.
    std::function<void(Json&)> change;
    // nullptr means the check must pass with no error; otherwise the expected list of key names
    // that ends the error message.
    const char* message_keys;
};

TEST(ConfigHandlerCheck, MissingKeysTable) {
    // Key names are listed in Python-style quotes and brackets. A missing auth reports both login
    // and password. A value of the wrong type counts as missing and is named with its module:
    // "ten" and even 15.0 fail an integer setting.
    const MissingKeysCase cases[] = {
        {"complete", [](Json&) {}, nullptr},
        {"empty agent_id", [](Json& d) { d["config"][0]["agent_id"] = ""; }, "['agent_id']"},
        {"null name and no timezone",
         [](Json& d) {
             d["config"][0]["agent_name"] = nullptr;
             d["config"][0].erase("timezone");
         },
         "['agent_name', 'timezone']"},
        {"no auth", [](Json& d) { d["config"][0].erase("auth"); }, "['login', 'password']"},
        {"ten in monitoring",
         [](Json& d) { d["modules"] = Json::parse(R"([{"monitoring_miners": [{"max_concurrent_tasks": "ten"}]}])"); },
         "['monitoring_miners.max_concurrent_tasks']"},
        {"15.0 in scheduler",
         [](Json& d) {
             d["modules"] = Json::parse(R"([{"scheduler_management": [{"miner_ping_timeout_seconds": 15.0}]}])");
         },
         "['scheduler_management.miner_ping_timeout_seconds']"},
        {"all sections in order",
         [](Json& d) {
             // The order of the expected list is fixed by the check, not by the file:
             // humidity_sensors comes first in modules but is reported last. Both sensor lists are
             // reported under the same name, 'sensors'.
             d["config"][0]["agent_ip"] = "";
             d["config"][0]["auth"]["login"] = "";
             d["config"][1]["subnetworks"] = 5;
             d["modules"] = Json::parse(R"([{"humidity_sensors": 1}, {"temperature_sensors": "x"},
                 {"monitoring_miners": [{"enable": 1}]}, {"scheduler_management": [{"enable": null}]},
                 {"elmeters": [{"enable": null}]}])");
         },
         "['agent_ip', 'login', 'elmeters.enable', 'subnetworks', 'scheduler_management.enable', "
         "'monitoring_miners.enable', 'sensors', 'sensors']"},
        {"empty mqtt address and telegram group are accepted",
         [](Json& d) {
             // An empty mqtt_address and a null group_tg_id are not reported as missing.
             d["config"][0]["mqtt_address"] = "";
             d["config"][0]["group_tg_id"] = nullptr;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        Json document = Json::parse(COMPLETE);
        c.change(document);
        write_config(home, document.dump());
        LogCapture log("ConfigHandler");
        bool ok = ConfigHandler().check_config_file(false);
        if (c.message_keys == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(log.count_level("error"), 0u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.contains(std::string("error Конфигурация не заполнена. Отсутствуют следующие ключи: ") +
                                     c.message_keys))
                << ::testing::PrintToString(log.lines());
        }
        // The file must equal the compact dump byte for byte, so the check without automatic mode
        // rewrote nothing.
        EXPECT_EQ(read_file(home.config_path()), document.dump());  // the check without --auto writes nothing
    }
}

TEST(ConfigHandlerCheck, AutomaticModeRepairsWrongTypesAndNormalisesEntries) {
    TempHome home;
    Json document = Json::parse(COMPLETE);
    document["config"][0]["agent_id"] = "";
    document["config"][0]["agent_name"] = "Агент";
    // Subnetworks: one with a host bit set, a bare address, text that is no address, and one entry
    // without an id.
    document["config"][1]["subnetworks"] = Json::parse(R"([{"id": 1, "ip": "127.7.23.1/24"},
        {"id": 2, "ip": "127.7.23.1"}, {"id": 3, "ip": "somewhere"}, {"ip": "127.7.23.9"}])");
    // Wrong values to repair: "ten" and the float 15.0 for integer settings, plus three
    // temperature sensors, of which only the third (named, unit F) passes.
    document["modules"] = Json::parse(R"([{"monitoring_miners": [{"max_concurrent_tasks": "ten"}]},
        {"scheduler_management": [{"main_loop_interval_seconds": 15.0}]},
        {"temperature_sensors": [{"id": 1, "name": "a", "topic": "t", "unit": "K"},
                                 {"id": 2, "topic": "t", "unit": "C"},
                                 {"id": 3, "name": "b", "topic": "t", "unit": "F"}]}])");
    write_config(home, document.dump());
    ASSERT_TRUE(ConfigHandler().check_config_file(true));
    std::string text = read_file(home.config_path());
    // The repaired file keeps Cyrillic text unescaped, like save_config.
    EXPECT_NE(text.find("\"agent_name\": \"Агент\""), std::string::npos);  // unescaped
    Json saved = Json::parse(text);
    // An empty agent_id is accepted in automatic mode and stays empty.
    EXPECT_EQ(saved["config"][0]["agent_id"], "");  // passes and stays empty
    EXPECT_EQ(saved["config"][1]["subnetworks"], Json::parse(R"([
        {"id": 1, "ip": "127.7.23.0/24", "enable": true, "password": null},
        {"id": 2, "ip": "127.7.23.1/32", "enable": true, "password": null},
        {"id": 3, "ip": "somewhere", "enable": true, "password": null}])"));
    // Wrong-typed values are replaced: max_concurrent_tasks becomes 10 and
    // main_loop_interval_seconds becomes 20, at their fixed positions in the saved layout.
    EXPECT_EQ(saved["modules"][1]["monitoring_miners"][2]["max_concurrent_tasks"], 10);
    EXPECT_EQ(saved["modules"][0]["scheduler_management"][1]["main_loop_interval_seconds"], 20);
    // The sensor with unit K and the one without a name are dropped; the kept one gains enable
    // true.
    EXPECT_EQ(saved["modules"][3]["temperature_sensors"],
              Json::parse(R"([{"id": 3, "name": "b", "topic": "t", "enable": true, "unit": "F"}])"));
}

TEST(ConfigHandlerCheck, AutomaticModeMovesABrokenFileAsideInsteadOfOverwritingIt) {
    // One text is cut off mid-document; the other is valid JSON but not an object.
    const char* broken_texts[] = {"{\"config\": [ {\"agent_name\": \"важное\"", "[\"not an object\"]"};
    for (const char* broken : broken_texts) {
        SCOPED_TRACE(broken);
        TempHome home;
        write_config(home, broken);
        LogCapture log("ConfigHandler");
        ASSERT_TRUE(ConfigHandler().check_config_file(true));
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(home.config_path().parent_path()))
            if (e.path().filename().string().rfind("config.json.broken-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        // The broken text is moved, not rewritten, so nothing the user wrote is lost.
        EXPECT_EQ(read_file(aside[0]), broken);
        EXPECT_TRUE(log.mentions(aside[0].string()));
        // One error line must name both the config path and the moved copy.
        bool named_both = false;
        for (const auto& line : log.lines())
            named_both |= line.rfind("error ", 0) == 0 && line.find(home.config_path().string() + " ") != std::string::npos &&
                          line.find(aside[0].string()) != std::string::npos;
        EXPECT_TRUE(named_both) << ::testing::PrintToString(log.lines());
        // A new default file is written in place of the broken one.
        EXPECT_EQ(read_json(home.config_path())["config"][0]["agent_name"], "default_agent_name");
    }
}

TEST(ConfigHandlerCheck, WithoutAutomaticModeABrokenFileIsLeftAlone) {
    TempHome home;
    write_config(home, "{broken");
    // Without automatic mode a broken file is neither repaired nor moved.
    EXPECT_FALSE(ConfigHandler().check_config_file(false));
    EXPECT_EQ(read_file(home.config_path()), "{broken");
}

TEST(ConfigHandlerUpdate, ChangesAreSavedAndAThrowingChangeSavesNothing) {
    TempHome home;
    write_config(home, COMPLETE);
    // update() loads the file, runs the change and saves the result.
    ASSERT_TRUE(ConfigHandler::update([](ConfigHandler& h) { h.monitoring_miners.set_max_concurrent_tasks(33); }));
    EXPECT_EQ(ConfigHandler().monitoring_miners.max_concurrent_tasks, 33);
    std::string before = read_file(home.config_path());
    // The change throws after editing the handler; the exception reaches the caller and the file
    // keeps its earlier text.
    EXPECT_THROW(ConfigHandler::update([](ConfigHandler& h) {
                     h.monitoring_miners.set_max_concurrent_tasks(44);
                     throw std::runtime_error("refused");
                 }),
                 std::runtime_error);
    EXPECT_EQ(read_file(home.config_path()), before);
    // The lock is re-entrant in one thread and free again afterwards.
    {
        // Two locks on one path in one thread, then a save inside them, must not deadlock.
        ConfigFileLock outer(home.config_path());
        ConfigFileLock inner(home.config_path());
        EXPECT_TRUE(ConfigHandler().save_config());
    }
    // Once both locks are released, update() can take the lock again and sees a loaded file.
    EXPECT_TRUE(ConfigHandler::update([](ConfigHandler& h) { EXPECT_EQ(h.load_status(), LoadStatus::LOADED); }));
}

TEST(ConfigHandlerTimezone, RunsSudoTimedatectlWithAFixedArgumentVector) {
    TempHome home;
    ConfigHandler handler;
    std::vector<std::vector<std::string>> calls;
    int status = 0;
    // The injected runner records each argument vector and returns the exit status the test
    // chooses.
    handler.set_command_runner([&](const std::vector<std::string>& argv) {
        calls.push_back(argv);
        return status;
    });
    LogCapture log("ConfigHandler");
    // The shell metacharacters must reach the command as part of a single argument.
    handler.set_timezone("Europe/Moscow; reboot");
    EXPECT_EQ(handler.main_config.timezone, "Europe/Moscow; reboot");
    ASSERT_EQ(calls.size(), 1u);
    // KELVAN_TIMEZONE_COMMAND, when set in the environment, changes the leading arguments, so only
    // the last one is checked then.
    if (!utils::env("KELVAN_TIMEZONE_COMMAND")) {
        EXPECT_EQ(calls[0], (std::vector<std::string>{"sudo", "timedatectl", "set-timezone", "Europe/Moscow; reboot"}));
    }
    EXPECT_EQ(calls[0].back(), "Europe/Moscow; reboot");  // one argument, no shell

    status = 1;
    // A non-zero status logs an error, but the zone is still stored in the configuration.
    handler.set_timezone("Mars/Olympus");
    EXPECT_EQ(handler.main_config.timezone, "Mars/Olympus");
    EXPECT_TRUE(log.mentions("error Не удалось установить часовой пояс в системе: "));

    // An empty zone and a zone starting with "-" run no command.
    handler.set_timezone("");
    EXPECT_EQ(calls.size(), 2u);  // an empty zone runs nothing
    handler.set_timezone("--help");
    EXPECT_EQ(calls.size(), 2u);  // never handed over as an option
    // Two errors in all for the four calls in this test.
    EXPECT_EQ(log.count_level("error"), 2u);
}

TEST(ConfigHandlerTimezone, EnvironmentRedirectsTheCommand) {
    TempHome home;
    fs::path record = home.path() / "args.txt";
    fs::path script = home.path() / "fake_timedatectl.sh";
    // The script writes each argument followed by "|" to the record file, so the argument vector
    // can be read back exactly.
    write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + "'\nexit 0\n");
    // owner_all makes the script executable; the handler has no injected runner here, so it really
    // starts the script.
    fs::permissions(script, fs::perms::owner_all);
    ScopedEnv command("KELVAN_TIMEZONE_COMMAND", script.string());
    LogCapture log("ConfigHandler");
    ConfigHandler handler;
    handler.set_timezone("Asia/Yekaterinburg");
    // The variable replaces "sudo timedatectl", and the script receives set-timezone and the zone.
    EXPECT_EQ(read_file(record), "set-timezone|Asia/Yekaterinburg|");
    EXPECT_EQ(log.count_level("error"), 0u);
}

TEST(RunCommand, ReportsExitStatusAndStartFailures) {
    EXPECT_EQ(run_command({"true"}), 0);
    EXPECT_EQ(run_command({"sh", "-c", "exit 7"}), 7);
    // posix_spawnp cannot start a missing program, which becomes std::system_error.
    EXPECT_THROW(run_command({"/nonexistent/kelvan-program"}), std::system_error);
}

TEST(LocalIp, GivesATextInAnyCase) {
    // Whatever the machine's routes, the result is an address or the failure text.
    std::string ip = ConfigHandler::get_local_ip();
    // The text is either an address or a failure message, so only non-empty output is checked.
    EXPECT_FALSE(ip.empty());
}

TEST(AutoFlag, FoundAmongArguments) {
    char prog[] = "kelvan", autoflag[] = "--auto", other[] = "--automatic";
    char* with[] = {prog, other, autoflag, nullptr};
    char* without[] = {prog, other, nullptr};
    // argv[0] is skipped, so "--auto" here does not count.
    char* only_program[] = {autoflag, nullptr};  // argv[0] is the program, not an argument
    EXPECT_TRUE(has_auto_flag(3, with));
    // The flag must match exactly: "--automatic" is not "--auto".
    EXPECT_FALSE(has_auto_flag(2, without));
    EXPECT_FALSE(has_auto_flag(1, only_program));
}

TEST(ConfigInitialize, AutomaticModeCreatesAndAcceptsTheFile) {
    TempHome home;
    EXPECT_TRUE(config_initialize(true));
    EXPECT_TRUE(fs::exists(home.config_path()));
    // The second call finds the file it created and accepts it.
    EXPECT_TRUE(config_initialize(true));
}

TEST(ConfigInitialize, IncompleteFileWithoutAutomaticModeFailsWithTheWrappedMessage) {
    TempHome home;
    Json document = Json::parse(COMPLETE);
    document["config"][0]["agent_id"] = "";
    write_config(home, document.dump());
    std::istringstream in;
    std::ostringstream out;
    try {
        // With in and out given, the flow runs against string streams instead of the console.
        config_initialize(false, in, out);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // The inner reason is wrapped in the outer prefix.
        EXPECT_STREQ(e.what(),
                     "Ошибка инициализации конфигурации: Файл configs.json не найден или не был создан. Завершение.");
    }
    // The setup saw the existing file and wrote nothing to out.
    EXPECT_EQ(out.str(), "");  // the setup saw the existing file and asked nothing
}

TEST(ConfigInitialize, ClosedInputDuringSetupIsReportedAsCreationFailure) {
    TempHome home;
    // An answer of "да" starts the setup, and input then ends, which fails the creation step.
    std::istringstream in("да\n");
    std::ostringstream out;
    try {
        config_initialize(false, in, out);
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        // Only the prefix is pinned; the reason after it comes from the failed read.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "Ошибка инициализации конфигурации: Ошибка при создании конфигурации: ", 0),
                  0u)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(home.config_path()));
}

TEST(ConfigInitialize, DeclinedSetupFailsTheRecheck) {
    TempHome home;
    // An answer of "нет" declines the setup, so the recheck finds no file and config_initialize
    // throws.
    std::istringstream in("нет\n");
    std::ostringstream out;
    EXPECT_THROW(config_initialize(false, in, out), std::runtime_error);
    EXPECT_FALSE(fs::exists(home.config_path()));
}

}  // namespace
}  // namespace kelvan::config
