/*
 * Exercises the configuration sections: the helpers that decide whether a JSON value counts as an
 * integer, boolean or empty text, and each section's load, validate and list or dict output. Most
 * tests parse a JSON literal, load it into a fresh section, call validate in normal or automatic
 * mode, then compare the reported names and the stored fields. Automatic mode takes a callable
 * where a section needs an outside value, such as an address or a password hash. The list sections
 * also get id allocation, add, update, lookup and remove checks.
 */
#include <gtest/gtest.h>

#include "config/config_sections.hpp"
#include "utils/password.hpp"

namespace kelvan::config {
namespace {

// Parses each case's text as JSON, so "15" becomes a number while "\"15\"" becomes a string; the
// tables rely on that difference.
Json j(const char* text) { return Json::parse(text); }

// Booleans count as integers but integers never count as booleans, and floats such as 15.0 and 1e2
// are not integers; the largest unsigned 64-bit value still counts as an integer.
TEST(ValueRules, IntegerAndBooleanTable) {
    struct Case {
        const char* value;
        bool integer;
        bool boolean;
    } cases[] = {
        {"15", true, false},     {"-3", true, false},    {"0", true, false},      {"true", true, true},
        {"false", true, true},   {"15.0", false, false}, {"15.5", false, false},  {"\"ten\"", false, false},
        {"\"15\"", false, false}, {"null", false, false}, {"[]", false, false},    {"{}", false, false},
        {"1e2", false, false},   {"18446744073709551615", true, false},
    };
    for (const auto& c : cases) {
        // Labels any failure inside the loop with the case text, since all cases share the same
        // two assertions.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_config_integer(j(c.value)), c.integer);
        EXPECT_EQ(is_config_boolean(j(c.value)), c.boolean);
    }
}

TEST(ValueRules, EmptyTextAndTypedReads) {
    EXPECT_TRUE(is_empty_text(j("\"\"")));
    EXPECT_TRUE(is_empty_text(j("null")));
    EXPECT_FALSE(is_empty_text(j("\" \"")));
    EXPECT_FALSE(is_empty_text(j("0")));
    // A boolean true reads as 1; 15.0 and the string fall back to 7.
    EXPECT_EQ(int_value_or(j("12"), 7), 12);
    EXPECT_EQ(int_value_or(j("true"), 7), 1);
    EXPECT_EQ(int_value_or(j("15.0"), 7), 7);
    EXPECT_EQ(int_value_or(j("\"ten\""), 7), 7);
    // The table above accepts this value as an integer, yet the typed read still returns the
    // fallback 7.
    EXPECT_EQ(int_value_or(j("18446744073709551615"), 7), 7);
    EXPECT_TRUE(bool_value_or(j("true"), false));
    // The number 1 is not taken as a boolean, so the result is whatever fallback is passed: true
    // here, false on the next line.
    EXPECT_TRUE(bool_value_or(j("1"), true));
    EXPECT_FALSE(bool_value_or(j("1"), false));
    EXPECT_EQ(text_value_or(j("\"a\"")), "a");
    // A non-string gives back the fallback, and the call above shows the fallback argument can be
    // left out.
    EXPECT_EQ(text_value_or(j("5"), "x"), "x");
}

// Each setting of the schedule section: a value found in the file, whether validate
// reports it, and what automatic mode leaves.
struct SettingCase {
    const char* name;
    const char* found;
    bool reported;
    // JSON text the field must hold after validate(true); outside automatic mode the found value
    // must stay.
    const char* after_auto;
};

// Lets a table case read back the member it set by name; any name not matched falls through to
// auto_reboot_miner_on_failure.
Json* scheduler_field(SchedulerManagementConfig& s, const std::string& name) {
    if (name == "enable") return &s.enabled;
    if (name == "main_loop_interval_seconds") return &s.main_loop_interval_seconds;
    if (name == "max_concurrent_tasks") return &s.max_concurrent_tasks;
    if (name == "miner_ping_timeout_seconds") return &s.miner_ping_timeout_seconds;
    if (name == "miner_data_retrieve_timeout_seconds") return &s.miner_data_retrieve_timeout_seconds;
    return &s.auto_reboot_miner_on_failure;
}

// Same lookup for the monitoring section; an unmatched name falls through to
// count_polling_attempts.
Json* monitoring_field(MonitoringMinersConfig& s, const std::string& name) {
    if (name == "enable") return &s.enabled;
    if (name == "main_loop_interval_seconds") return &s.main_loop_interval_seconds;
    if (name == "max_concurrent_tasks") return &s.max_concurrent_tasks;
    if (name == "miner_ping_timeout_seconds") return &s.miner_ping_timeout_seconds;
    if (name == "miner_data_retrieve_timeout_seconds") return &s.miner_data_retrieve_timeout_seconds;
    return &s.count_polling_attempts;
}

// enable accepts only a real boolean, so 1 and "yes" are reported. Intervals accept true, because
// booleans count as integers, and -4, because no range is checked.
TEST(SchedulerSection, ValidateTable) {
    const SettingCase cases[] = {
        {"enable", "true", false, "true"},
        {"enable", "1", true, "false"},
        {"enable", "\"yes\"", true, "false"},
        {"main_loop_interval_seconds", "7", false, "7"},
        {"main_loop_interval_seconds", "true", false, "true"},
        {"main_loop_interval_seconds", "15.0", true, "20"},
        {"max_concurrent_tasks", "\"ten\"", true, "10"},
        {"max_concurrent_tasks", "null", true, "10"},
        {"miner_ping_timeout_seconds", "[]", true, "5"},
        {"miner_data_retrieve_timeout_seconds", "{}", true, "15"},
        {"miner_data_retrieve_timeout_seconds", "-4", false, "-4"},
        {"auto_reboot_miner_on_failure", "0", true, "false"},
        {"auto_reboot_miner_on_failure", "false", false, "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.found);
        // Each case runs in both modes: the reported names are the same, and only automatic mode
        // replaces a reported field.
        for (bool auto_mode : {false, true}) {
            SchedulerManagementConfig section;
            // load takes an array of single-key objects, the same shape to_list produces.
            section.load(Json::array({Json{{c.name, j(c.found)}}}));
            auto reported = section.validate(auto_mode);
            if (c.reported) {
                EXPECT_EQ(reported, std::vector<std::string>{"scheduler_management." + std::string(c.name)});
            } else {
                EXPECT_TRUE(reported.empty());
            }
            // Outside automatic mode a reported field keeps its bad value. In automatic mode it
            // takes the fill value, so "15.0" for the interval becomes 20, while unreported values
            // such as true stay.
            EXPECT_EQ(*scheduler_field(section, c.name), auto_mode ? j(c.after_auto) : j(c.found));
        }
    }
}

TEST(MonitoringSection, ValidateTableUsesItsOwnFillValues) {
    // The automatic values differ from the defaults (false, 15, 15, 5, 15, 5).
    const SettingCase cases[] = {
        {"enable", "\"on\"", true, "true"},
        {"main_loop_interval_seconds", "15.0", true, "20"},
        {"max_concurrent_tasks", "\"ten\"", true, "10"},
        {"miner_ping_timeout_seconds", "2.5", true, "5"},
        {"miner_data_retrieve_timeout_seconds", "null", true, "15"},
        {"count_polling_attempts", "\"5\"", true, "6"},
        {"count_polling_attempts", "false", false, "false"},
    };
    // Only automatic mode is checked here; for example miner_ping_timeout_seconds 2.5 is reported
    // and becomes 5, not the default.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.found);
        MonitoringMinersConfig section;
        section.load(Json::array({Json{{c.name, j(c.found)}}}));
        auto reported = section.validate(true);
        if (c.reported) {
            EXPECT_EQ(reported, std::vector<std::string>{"monitoring_miners." + std::string(c.name)});
        } else {
            EXPECT_TRUE(reported.empty());
        }
        EXPECT_EQ(*monitoring_field(section, c.name), j(c.after_auto));
    }
}

TEST(MonitoringSection, LoadTakesLaterNamesIgnoresUnknownAndKeepsDefaults) {
    MonitoringMinersConfig section;
    // For a repeated name the later object wins (3, then 4). Non-object entries such as 5 and "x"
    // are skipped, and the unknown key is ignored.
    section.load(j(R"([{"max_concurrent_tasks": 3}, 5, "x", {"unknown": 1, "max_concurrent_tasks": 4},
                       {"enable": true, "count_polling_attempts": 9}])"));
    EXPECT_EQ(section.max_concurrent_tasks, 4);
    EXPECT_EQ(section.enabled, true);
    EXPECT_EQ(section.count_polling_attempts, 9);
    EXPECT_EQ(section.main_loop_interval_seconds, 15);  // default kept
    // to_list emits all six settings as single-key objects in a fixed order, whatever order they
    // were loaded in.
    EXPECT_EQ(section.to_list(), j(R"([{"enable": true}, {"main_loop_interval_seconds": 15},
        {"max_concurrent_tasks": 4}, {"miner_ping_timeout_seconds": 5},
        {"miner_data_retrieve_timeout_seconds": 15}, {"count_polling_attempts": 9}])"));
    MonitoringMinersConfig untouched;
    untouched.load(j(R"({"max_concurrent_tasks": 3})"));  // not an array: ignored
    EXPECT_EQ(untouched.max_concurrent_tasks, 15);
}

TEST(MainSection, LoadTakesMembersAsFoundAndFillsMissingOnes) {
    MainConfig main;
    EXPECT_TRUE(main.connect_mqtt.is_null());  // unset until a file is read
    // A non-object auth leaves login and password as empty strings. Missing members also become
    // empty strings, and connect_mqtt becomes false.
    main.load(j(R"({"agent_id": 42, "auth": [1, 2], "agent_name": "Ферма"})"));
    EXPECT_EQ(main.agent_id, 42);
    EXPECT_EQ(main.agent_api_key, "");
    EXPECT_EQ(main.connect_mqtt, false);
    EXPECT_EQ(main.auth.login, "");
    EXPECT_EQ(main.auth.password, "");
    EXPECT_EQ(main.agent_name, "Ферма");
    EXPECT_EQ(main.agent_address, "");
}

TEST(MainSection, ValidateReportsOnlyOutsideAutomaticMode) {
    MainConfig main;
    main.agent_name = "x";
    main.mqtt_address = nullptr;  // never reported
    // With only agent_name set, a default-built section reports these five names in this order.
    EXPECT_EQ(main.validate(false),
              (std::vector<std::string>{"agent_id", "agent_api_key", "agent_ip", "connect_mqtt", "timezone"}));

    MainConfig automatic;
    automatic.agent_id = nullptr;
    // In automatic mode nothing is reported: agent_ip comes from the callable, and the other unset
    // members get fixed fills.
    EXPECT_TRUE(automatic.validate(true, [] { return std::string("127.0.0.9"); }).empty());
    EXPECT_EQ(automatic.agent_id, "");
    EXPECT_EQ(automatic.agent_api_key, "");
    EXPECT_EQ(automatic.agent_name, "default_agent_name");
    EXPECT_EQ(automatic.agent_ip, "127.0.0.9");
    EXPECT_EQ(automatic.connect_mqtt, false);
    EXPECT_EQ(automatic.timezone, "Europe/London");
}

TEST(AuthSection, StoresOnlyHashesAndFillsAdminInAutomaticMode) {
    AuthConfig auth;
    // Both unset fields are reported outside automatic mode.
    EXPECT_EQ(auth.validate(false), (std::vector<std::string>{"login", "password"}));
    // set_password stores a hash rather than the text, and utils::verify_password accepts the
    // original text against it.
    auth.set_password("geheim");
    ASSERT_TRUE(auth.password.is_string());
    EXPECT_NE(auth.password, "geheim");
    EXPECT_TRUE(utils::verify_password("geheim", auth.password.get<std::string>()));
    // An empty password is stored as an empty string, not hashed.
    auth.set_password("");
    EXPECT_EQ(auth.password, "");

    AuthConfig automatic;
    // In automatic mode the callable's result is stored as the password unchanged, and the login
    // becomes admin.
    EXPECT_TRUE(automatic.validate(true, [] { return std::string("HASH"); }).empty());
    EXPECT_EQ(automatic.login, "admin");
    EXPECT_EQ(automatic.password, "HASH");
}

TEST(SubnetSection, LoadTable) {
    SubnetworksConfig section;
    // Entries survive only if they are objects with an integer id and a non-empty string ip. The
    // string id "5", the float 6.0, null or missing ids, an empty or numeric ip, and non-objects
    // are all dropped.
    section.load(j(R"([
        {"id": 1, "ip": "127.7.23.1/24", "enable": false, "password": "p"},
        {"id": 2, "ip": "127.7.23.1"},
        {"id": 3, "ip": "not an address", "enable": "yes", "password": 5},
        {"id": 4, "ip": "fe80::1/64"},
        {"id": null, "ip": "127.7.23.1"},
        {"ip": "127.7.23.1"},
        {"id": "5", "ip": "127.7.23.1"},
        {"id": 6.0, "ip": "127.7.23.1"},
        {"id": 7, "ip": ""},
        {"id": 8, "ip": 17},
        {"id": 9},
        12, "text", null, [1]
    ])"));
    EXPECT_TRUE(section.validate(false).empty());
    EXPECT_EQ(section.to_dict(), j(R"({"subnetworks": [
        {"id": 1, "ip": "127.7.23.0/24", "enable": false, "password": "p"},
        {"id": 2, "ip": "127.7.23.1/32", "enable": true, "password": null},
        {"id": 3, "ip": "not an address", "enable": true, "password": null},
        {"id": 4, "ip": "fe80::/64", "enable": true, "password": null}
    ]})"));
}

TEST(SubnetSection, NonArrayIsKeptUntilAutomaticModeReplacesIt) {
    SubnetworksConfig section;
    section.load(j(R"("oops")"));
    EXPECT_EQ(section.to_dict(), j(R"({"subnetworks": "oops"})"));
    // A non-array is reported in both modes, but only automatic mode replaces it with an empty
    // list; the next validate then reports nothing.
    EXPECT_EQ(section.validate(false), std::vector<std::string>{"subnetworks"});
    EXPECT_EQ(section.validate(true), std::vector<std::string>{"subnetworks"});
    EXPECT_EQ(section.to_dict(), j(R"({"subnetworks": []})"));
    EXPECT_TRUE(section.validate(false).empty());
}

TEST(SubnetSection, ListOperations) {
    SubnetworksConfig section;
    // The next id is the largest id plus 1, or 1 when the list is empty; after id 7 is pushed
    // directly it is 8, not 2.
    EXPECT_EQ(section.get_next_subnetwork_id(), 1);
    auto first = section.add_subnetwork(true, "127.0.5.0/24", std::nullopt);
    EXPECT_EQ(first.id, 1);
    section.subnetworks.push_back({7, "127.0.6.0/24", true, "pw"});
    EXPECT_EQ(section.get_next_subnetwork_id(), 8);
    EXPECT_EQ(section.add_subnetwork(false, "127.0.7.0/24", "x").id, 8);

    auto updated = section.update_subnetwork(7, false);
    ASSERT_TRUE(updated);
    EXPECT_FALSE(updated->enable);
    EXPECT_EQ(updated->ip, "127.0.6.0/24");  // absent arguments leave fields
    EXPECT_EQ(updated->password, "pw");
    // Passing an empty std::optional<std::string> for the password, rather than leaving the
    // argument out, clears the stored password.
    updated = section.update_subnetwork(7, std::nullopt, std::nullopt, std::optional<std::string>{});
    EXPECT_FALSE(updated->password.has_value());
    EXPECT_FALSE(section.update_subnetwork(99, true));
    EXPECT_EQ(section.get_subnetwork_by_id(8)->ip, "127.0.7.0/24");
    EXPECT_FALSE(section.get_subnetwork_by_id(2));
    // Removing reports success only when an entry with that id existed, so the second call returns
    // false.
    EXPECT_TRUE(section.remove_subnetwork(8));
    EXPECT_FALSE(section.remove_subnetwork(8));
}

TEST(TemperatureSection, EntriesWithoutNameTopicOrValidUnitAreDropped) {
    TemperatureSensorsConfig section;
    // Dropped entries lack a name, have an empty name, lack a topic or unit, have a unit other
    // than exactly C or F (K, lowercase c), have a null id, or are not objects. A missing enable
    // becomes true.
    section.load(j(R"([
        {"id": 1, "name": "Холодный коридор", "topic": "t/1", "unit": "C"},
        {"id": 2, "name": "n", "topic": "t/2", "unit": "F", "enable": false},
        {"id": 3, "name": "n", "topic": "t/3", "unit": "K"},
        {"id": 4, "topic": "t/4", "unit": "C"},
        {"id": 5, "name": "", "topic": "t/5", "unit": "C"},
        {"id": 6, "name": "n", "unit": "C"},
        {"id": 7, "name": "n", "topic": "t/7"},
        {"id": null, "name": "n", "topic": "t/8", "unit": "C"},
        {"id": 9, "name": "n", "topic": "t/9", "unit": "c"},
        "entry"
    ])"));
    EXPECT_EQ(section.to_dict(), j(R"({"temperature_sensors": [
        {"id": 1, "name": "Холодный коридор", "topic": "t/1", "enable": true, "unit": "C"},
        {"id": 2, "name": "n", "topic": "t/2", "enable": false, "unit": "F"}
    ]})"));
    // The largest kept id is 2, so the next is 3.
    EXPECT_EQ(section.get_next_sensor_id(), 3);
    auto added = section.add_sensor("x", "t/x", "F");
    EXPECT_EQ(added.id, 3);
    EXPECT_TRUE(added.enable);
    // The invalid unit K is ignored while the enable change still applies.
    auto updated = section.update_sensor(3, std::nullopt, std::nullopt, "K", false);
    EXPECT_EQ(updated->unit, "F");  // only C or F
    EXPECT_FALSE(updated->enable);
    EXPECT_EQ(section.update_sensor(3, "y", "t/y", "C")->unit, "C");
    EXPECT_TRUE(section.remove_sensor(3));
    EXPECT_FALSE(section.get_sensor_by_id(3));

    TemperatureSensorsConfig broken;
    broken.load(j("{}"));
    // A non-array is reported under the name "sensors", not the section's dict key.
    EXPECT_EQ(broken.validate(false), std::vector<std::string>{"sensors"});
}

TEST(HumiditySection, EntriesNeedIdNameAndTopic) {
    HumiditySensorsConfig section;
    // The non-boolean enable "no" becomes true; entries missing a topic or a name are dropped.
    section.load(j(R"([{"id": 1, "name": "n", "topic": "h/1", "enable": "no"},
                        {"id": 2, "name": "n"}, {"id": 3, "topic": "h/3"}])"));
    EXPECT_EQ(section.to_dict(), j(R"({"humidity_sensors": [{"id": 1, "name": "n", "topic": "h/1", "enable": true}]})"));
    EXPECT_EQ(section.add_sensor("m", "h/m", false).id, 2);
    EXPECT_EQ(section.update_sensor(2, "k")->name, "k");
    EXPECT_FALSE(section.update_sensor(5, "k"));
    EXPECT_TRUE(section.validate(true).empty());
    HumiditySensorsConfig broken;
    broken.load(j("5"));
    // Automatic mode still reports "sensors" but replaces the value with an empty list.
    EXPECT_EQ(broken.validate(true), std::vector<std::string>{"sensors"});
    EXPECT_EQ(broken.to_dict(), j(R"({"humidity_sensors": []})"));
}

TEST(ElmetersSection, LoadValidateAndListOperations) {
    ElmetersConfig section;
    section.load(j(R"([{"enable": null}, {"elmeters_topics": "x"}, 3])"));
    // Each bad member is reported with the "elmeters." prefix, enable before elmeters_topics.
    EXPECT_EQ(section.validate(false), (std::vector<std::string>{"elmeters.enable", "elmeters.elmeters_topics"}));
    // add_elmeter throws while topics is not a list. The catch checks the message prefix, then
    // rethrows so EXPECT_THROW still sees the exception.
    EXPECT_THROW(
        {
            try {
                section.add_elmeter(1, true, "m/1", 10);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Ошибка создания счетчика: ", 0), 0u) << e.what();
                throw;
            }
        },
        std::runtime_error);
    // Automatic mode still reports both members, but it sets enable to true and topics to an empty
    // list, so adding works afterwards.
    EXPECT_EQ(section.validate(true).size(), 2u);
    EXPECT_EQ(section.enable, true);
    EXPECT_TRUE(section.add_elmeter(3, true, "m/3", 40));
    EXPECT_TRUE(section.add_elmeter(3, false, "m/3b", 50));  // ids are the caller's business
    EXPECT_EQ(section.to_list(), j(R"([{"enable": true}, {"elmeters_topics": [
        {"id": 3, "enable": true, "topic": "m/3", "transformation_ratio": 40},
        {"id": 3, "enable": false, "topic": "m/3b", "transformation_ratio": 50}]}])"));
    // Only the first entry with id 3 changes; the absent topic keeps "m/3".
    auto updated = section.update_elmeter(3, false, std::nullopt, 60);
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, j(R"({"id": 3, "enable": false, "topic": "m/3", "transformation_ratio": 60})"));
    EXPECT_FALSE(section.update_elmeter(4, true));
    // Deletion removes only the first entry with the id, leaving the "m/3b" entry.
    EXPECT_TRUE(section.delete_elmeter(3));
    EXPECT_EQ(section.topics.size(), 1u);
    EXPECT_EQ(section.topics[0]["topic"], "m/3b");
    EXPECT_FALSE(section.delete_elmeter(9));
}

}  // namespace
}  // namespace kelvan::config
