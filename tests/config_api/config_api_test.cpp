// The configuration endpoints through the real server, signed in, with the database and
// configuration file of a temporary home and a private redis-server.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <spdlog/sinks/null_sink.h>

#include <nlohmann/json.hpp>

#include "config/config_handler.hpp"
#include "config/settings_repository.hpp"
#include "database/connection.hpp"
#include "database/init_db.hpp"
#include "database/sql.hpp"
#include "database/subnetworks_repository.hpp"
#include "server/api/routes.hpp"
#include "server/server.hpp"
#include "server/server_fixture.hpp"
#include "support/services.hpp"
#include "utils/password.hpp"

namespace kelvan::test {
namespace {

using nlohmann::json;
using models::ConfigKey;
using namespace std::string_literals;

constexpr const char* JSON_TYPE = "application/json";

// Each case runs twice: handed straight to the router's handlers, and over HTTP through the
// real server with a signed-in client (sign-in and token checks only exist there).
enum class Transport { ROUTER, HTTP };
// Found by gtest through argument-dependent lookup, so failure messages name the transport.
void PrintTo(Transport t, std::ostream* os) { *os << (t == Transport::HTTP ? "HTTP" : "router"); }

// Each test gets a fresh database and a configuration file whose only sign-in is admin with
// PASSWORD. In HTTP mode it also starts a server on a port chosen by the system (port 0), signs in
// once, and keeps the token for every call.
class ConfigApiTest : public ::testing::TestWithParam<Transport> {
protected:
    bool over_http() const { return GetParam() == Transport::HTTP; }

    void SetUp() override {
        database::init_db();
        config::ConfigHandler handler;
        handler.main_config.auth.set_login("admin");
        handler.main_config.auth.set_password(PASSWORD);
        // The test stops here if saving fails, because the credentials every test relies on come
        // from this file.
        ASSERT_TRUE(handler.save_config());

        server::ServerOptions options;
        options.address = "127.0.0.1";
        options.port = 0;
        options.static_dir = static_dir_.path();
        options.secret = "test-secret";
        options.logger = std::make_shared<spdlog::logger>("config-api-test", std::make_shared<spdlog::sinks::null_sink_mt>());
        options.login_delay_step = std::chrono::milliseconds(1);
        options.login_delay_max = std::chrono::milliseconds(5);
        server::api::register_api_routes(router_);
        // ROUTER mode stops here: no server is started and no token is fetched.
        if (!over_http()) return;
        server_ = std::make_unique<server::Server>(std::move(options));
        token_ = sign_in("admin", PASSWORD);
        ASSERT_FALSE(token_.empty());
    }
    // Restores the busy timeout that LockedDatabaseAnswersWithTheEndpointsMessage shortens, so
    // later tests see the default again.
    void TearDown() override { database::set_busy_timeout(database::DEFAULT_BUSY_TIMEOUT); }

    // Returns the token from a successful login, or an empty string for any status other than 200;
    // tests use the empty string to check that credentials are refused.
    std::string sign_in(const std::string& login, const std::string& password) {
        auto r = http(server_->port(), "POST", "/api/auth/login", {{"Content-Type", JSON_TYPE}},
                      json{{"login", login}, {"password", password}}.dump());
        if (r.status != 200) return "";
        return json::parse(r.body).at("token").get<std::string>();
    }

    // Sends the request through the chosen transport. Over HTTP the stored token is used unless
    // another one is given, and Content-Type is sent only with a non-empty body. In ROUTER mode
    // token is ignored.
    HttpResult call(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& content_type = JSON_TYPE, const std::string& token = "") {
        if (!over_http()) return call_router(method, target, body, content_type);
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + (token.empty() ? token_ : token)}};
        if (!body.empty()) headers["Content-Type"] = content_type;
        return http(server_->port(), method, target, headers, body);
    }

    // Builds what a handler would receive: no match gives 404, or 405 when the path has other
    // allowed methods. The request carries a lower-case content-type header, the matched params,
    // and login 'admin', as if the client were already signed in.
    HttpResult call_router(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& content_type) {
        auto match = router_.match(method, target);
        if (!match.handler) return HttpResult{match.allowed_methods.empty() ? 404 : 405, {}, ""};
        server::Request request;
        request.method = method;
        request.path = target;
        request.target = target;
        request.body = body;
        if (!body.empty()) request.headers["content-type"] = content_type;
        request.params = match.params;
        request.login = "admin";
        server::Response response = (*match.handler)(request);
        // Only status, content type and body come back; the handler's other response headers are
        // not carried over.
        return HttpResult{response.status, {{"content-type", response.content_type}}, response.body};
    }

    // Cyrillic password of the admin account saved in SetUp; the security test later checks it no
    // longer signs in.
    static constexpr const char* PASSWORD = "старый пароль";
    server::Router router_;
    TempHome home_;
    TempDir static_dir_;
    std::unique_ptr<server::Server> server_;
    std::string token_;
};

// One request body and its expected reply. content_type defaults to JSON, so only cases about the
// content type set it.
struct Case {
    const char* name;
    std::string body;
    int status;
    json answer;
    std::string content_type = JSON_TYPE;
};

// Runs each case and compares status and the whole answer ("error" answers that end in a
// reason are compared by prefix when answer holds {"error_prefix": ...}).
void run_cases(ConfigApiTest* self, const std::string& method, const std::string& target, const std::vector<Case>& cases,
               const std::function<HttpResult(const std::string&, const std::string&, const std::string&,
                                              const std::string&)>& call) {
    (void)self;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(method, target, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << r.body;
        // Parsed with exceptions turned off, so a body that is not JSON becomes a discarded value
        // and fails the comparison instead of aborting the test.
        const json got = json::parse(r.body, nullptr, false);
        if (c.answer.contains("error_prefix")) {
            ASSERT_TRUE(got.is_object() && got.contains("error")) << r.body;
            // rfind(prefix, 0) == 0 works as a starts-with check, because it only looks for the
            // prefix at position 0.
            EXPECT_EQ(got["error"].get<std::string>().rfind(c.answer["error_prefix"].get<std::string>(), 0), 0u)
                << got["error"];
        } else {
            EXPECT_EQ(got, c.answer);
        }
    }
}

// Passes this fixture's call() to run_cases, so each case uses the current transport.
#define RUN_CASES(method, target, cases)                                                                   \
    run_cases(this, method, target, cases,                                                                 \
              [this](const std::string& m, const std::string& t, const std::string& b, const std::string& ct) { \
                  return call(m, t, b, ct);                                                                \
              })

// A complete, valid body for PUT /api/configs/main; tests erase or retype members to build
// refusals.
json main_body() {
    return {{"agent_name", "Ферма 1"},   {"agent_id", "agent-7"},      {"agent_api_key", "cloud-secret"},
            {"mqtt_connection", true},   {"mqtt_address", "127.0.0.1"}, {"telegram_group_id", "-100"},
            {"timezone", "Europe/Moscow"}};
}

// Missing fields are listed in a fixed order, ending with a full stop. With several wrong types,
// only the first one, agent_name, is reported. An integer 1 is not accepted as a bool. Broken JSON
// and a non-JSON content type are answered with 500. After all cases, the stored agent name and
// MQTT flag must still hold their initial values.
TEST_P(ConfigApiTest, MainSettingsRefusalsWriteNothing) {
    json without = main_body();
    without.erase("timezone");
    without.erase("agent_id");
    json bad_bool = main_body();
    bad_bool["mqtt_connection"] = 1;
    json bad_text = main_body();
    bad_text["agent_name"] = 5;
    bad_text["mqtt_connection"] = "yes";
    const std::vector<Case> cases = {
        {"empty object", "{}", 400, {{"error", "Нет данных в запросе."}}},
        {"null", "null", 400, {{"error", "Нет данных в запросе."}}},
        {"array", "[1]", 400, {{"error", "Нет данных в запросе."}}},
        {"two missing", without.dump(), 400, {{"error", "Отсутствуют обязательные поля: agent_id, timezone."}}},
        {"integer for bool", bad_bool.dump(), 400, {{"error", "Некорректный тип для 'mqtt_connection': ожидался bool."}}},
        {"first wrong type wins", bad_text.dump(), 400, {{"error", "Некорректный тип для 'agent_name': ожидался str."}}},
        {"not JSON", "{agent", 500, {{"error_prefix", "Внутренняя ошибка сервера: тело запроса не является корректным JSON"}}},
        {"not JSON type", main_body().dump(), 500,
         {{"error", "Внутренняя ошибка сервера: тип содержимого запроса не application/json"}}, "text/plain"},
    };
    RUN_CASES("PUT", "/api/configs/main", cases);
    EXPECT_EQ(config::SettingsRepository::get(ConfigKey::AGENT_NAME), models::SettingValue("Без названия"s));
    EXPECT_EQ(config::SettingsRepository::get(ConfigKey::MQTT_ENABLED), models::SettingValue(false));
}

// Reads the defaults, then writes main_body. It then shows that the cloud password is stored but
// returned only as eight asterisks, and that sending the mask back keeps the stored password.
TEST_P(ConfigApiTest, MainSettingsRoundTripWithTheCloudPasswordMasked) {
    auto r = call("GET", "/api/configs/main");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"agent_name", "Без названия"}, {"agent_id", ""}, {"agent_api_key", ""},
                                         {"mqtt_connection", false}, {"mqtt_address", ""}, {"telegram_group_id", ""},
                                         {"timezone", "Без названия"}}));
    EXPECT_NE(r.body.find("\\u0411\\u0435\\u0437"), std::string::npos);  // non-ASCII escaped

    r = call("PUT", "/api/configs/main", main_body().dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"message", "Конфигурация успешно обновлена."}}));
    // agent_api_key from the body is stored under the KELVAN_CLOUD_PASSWORD key.
    EXPECT_EQ(config::SettingsRepository::get(ConfigKey::KELVAN_CLOUD_PASSWORD), models::SettingValue("cloud-secret"s));

    r = call("GET", "/api/configs/main");
    json shown = main_body();
    shown["agent_api_key"] = "********";
    EXPECT_EQ(json::parse(r.body), shown);
    EXPECT_EQ(r.body.find("cloud-secret"), std::string::npos);

    // The mask sent back keeps the stored password; the other members change.
    shown["agent_name"] = "Ферма 2";
    EXPECT_EQ(call("PUT", "/api/configs/main", shown.dump()).status, 200);
    EXPECT_EQ(config::SettingsRepository::get(ConfigKey::KELVAN_CLOUD_PASSWORD), models::SettingValue("cloud-secret"s));
    EXPECT_EQ(config::SettingsRepository::get(ConfigKey::AGENT_NAME), models::SettingValue("Ферма 2"s));
}

// With the rows for agent_name and agent_timezone deleted, the update answers 500 and names the
// body fields agent_name and timezone. Fields whose rows exist, such as mqtt_address, are still
// written.
TEST_P(ConfigApiTest, MainSettingsNameTheFieldsWhoseRowIsMissing) {
    database::execute(database::connection(), "DELETE FROM settings WHERE key IN ('agent_name', 'agent_timezone')");
    auto r = call("PUT", "/api/configs/main", main_body().dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "Не удалось обновить поля: agent_name, timezone."}}));
    EXPECT_EQ(config::SettingsRepository::get(ConfigKey::MQTT_ADDRESS), models::SettingValue("127.0.0.1"s));
}

// Puts one key into each of databases 0 to 3; the replies are freed without being checked.
void fill_redis(redisContext* c) {
    for (int db = 0; db <= 3; ++db) {
        freeReplyObject(redisCommand(c, "SELECT %d", db));
        freeReplyObject(redisCommand(c, "SET k%d v", db));
    }
}

// Switches the connection to db and returns its key count; the connection stays on db afterwards.
long long dbsize(redisContext* c, int db) {
    freeReplyObject(redisCommand(c, "SELECT %d", db));
    auto* reply = static_cast<redisReply*>(redisCommand(c, "DBSIZE"));
    long long n = reply->integer;
    freeReplyObject(reply);
    return n;
}

TEST_P(ConfigApiTest, ClearCacheEmptiesAllFourRedisDatabases) {
    RedisServer redis;
    // KELVAN_REDIS_HOST and KELVAN_REDIS_PORT are set to the private redis-server started just
    // above.
    ScopedEnv host("KELVAN_REDIS_HOST", "127.0.0.1");
    ScopedEnv port("KELVAN_REDIS_PORT", std::to_string(redis.port()));
    // redisFree is the deleter, so the connection is closed on every way out of the test, failed
    // assertions included.
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnect("127.0.0.1", redis.port()), redisFree);
    ASSERT_TRUE(c && !c->err);
    fill_redis(c.get());
    // A key in database 5, outside the range the endpoint clears, must survive the clear.
    freeReplyObject(redisCommand(c.get(), "SELECT 5"));
    freeReplyObject(redisCommand(c.get(), "SET other v"));

    auto r = call("GET", "/api/configs/main/clear/cache");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"message", "Все данные в Redis успешно очищены во всех базах (0–3)."}}));
    for (int db = 0; db <= 3; ++db) EXPECT_EQ(dbsize(c.get(), db), 0) << db;
    EXPECT_EQ(dbsize(c.get(), 5), 1);  // only the agent's four databases are touched
}

TEST_P(ConfigApiTest, ClearCacheReportsAnUnreachableRedis) {
    ScopedEnv host("KELVAN_REDIS_HOST", "127.0.0.1");
    // free_port() gives a port with nothing listening, so the connection is refused and the
    // system's message ends the error text.
    ScopedEnv port("KELVAN_REDIS_PORT", std::to_string(free_port()));
    auto r = call("GET", "/api/configs/main/clear/cache");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "Ошибка при очистке данных Redis: Connection refused"}}));
}

// A complete monitoring body; the refusal cases change one or two members of it.
json monitoring_body() {
    return {{"enabled", true},
            {"main_loop_interval_seconds", 30},
            {"max_concurrent_tasks", 8},
            {"miner_ping_timeout_seconds", 3},
            {"miner_data_retrieve_timeout_seconds", 12},
            {"count_polling_attempts", 4}};
}

// Integers must be JSON integers: 10.5 and even 10.0 are refused, as are true for an int and 1 for
// a bool. Missing fields are listed in body order. No refusal may change the file, which is
// compared byte for byte.
TEST_P(ConfigApiTest, MonitoringTuningChecksThenWritesTheFile) {
    json fraction = monitoring_body();
    fraction["max_concurrent_tasks"] = 10.5;
    json whole_float = monitoring_body();
    whole_float["max_concurrent_tasks"] = 10.0;
    json boolean = monitoring_body();
    boolean["count_polling_attempts"] = true;
    json enabled_int = monitoring_body();
    enabled_int["enabled"] = 1;
    json missing = monitoring_body();
    missing.erase("enabled");
    missing.erase("count_polling_attempts");
    const std::string before = read_file(home_.config_path());
    const std::vector<Case> refusals = {
        {"empty", "{}", 400, {{"error", "Нет данных в запросе."}}},
        {"missing", missing.dump(), 400, {{"error", "Отсутствуют обязательные поля: enabled, count_polling_attempts."}}},
        {"fraction", fraction.dump(), 400, {{"error", "Некорректный тип для 'max_concurrent_tasks': ожидался int."}}},
        {"10.0", whole_float.dump(), 400, {{"error", "Некорректный тип для 'max_concurrent_tasks': ожидался int."}}},
        {"true as int", boolean.dump(), 400, {{"error", "Некорректный тип для 'count_polling_attempts': ожидался int."}}},
        {"1 as bool", enabled_int.dump(), 400, {{"error", "Некорректный тип для 'enabled': ожидался bool."}}},
    };
    RUN_CASES("PUT", "/api/configs/monitoring", refusals);
    EXPECT_EQ(read_file(home_.config_path()), before);

    auto r = call("PUT", "/api/configs/monitoring", monitoring_body().dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"message", "Конфигурация monitoring_miners успешно обновлена."}}));
    r = call("GET", "/api/configs/monitoring");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), monitoring_body());
    // A new handler reads the file, which shows that the endpoint wrote monitoring_miners there.
    config::ConfigHandler handler;
    EXPECT_EQ(handler.monitoring_miners.max_concurrent_tasks, 8);
    EXPECT_EQ(handler.main_config.auth.login, "admin");  // the rest of the file stays
}

TEST_P(ConfigApiTest, SchedulerTuningRoundTrip) {
    const json body = {{"enabled", true},
                       {"main_loop_interval_seconds", 25},
                       {"max_concurrent_tasks", 4},
                       {"miner_ping_timeout_seconds", 2},
                       {"miner_data_retrieve_timeout_seconds", 9},
                       {"auto_reboot_miner_on_failure", true}};
    // A string 'true' is refused where a bool is expected.
    json wrong = body;
    wrong["auto_reboot_miner_on_failure"] = "true";
    auto r = call("PUT", "/api/configs/scheduler", wrong.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "Некорректный тип для 'auto_reboot_miner_on_failure': ожидался bool."}}));
    r = call("GET", "/api/configs/scheduler");
    // Still the default 10, because the refused PUT wrote nothing.
    EXPECT_EQ(json::parse(r.body)["max_concurrent_tasks"], 10);
    r = call("PUT", "/api/configs/scheduler", body.dump());
    EXPECT_EQ(json::parse(r.body), (json{{"message", "Конфигурация scheduler_management успешно обновлена."}}));
    EXPECT_EQ(json::parse(call("GET", "/api/configs/scheduler").body), body);
}

// A configuration file that is not valid JSON must stay exactly as it is. In ROUTER mode, both the
// monitoring and the security updates answer 500 instead of saving defaults. Over HTTP the request
// is already refused at sign-in.
TEST_P(ConfigApiTest, UnreadableConfigFileIsNotOverwrittenByDefaults) {
    write_file(home_.config_path(), "{ broken");
    auto r = call("PUT", "/api/configs/monitoring", monitoring_body().dump());
    if (over_http()) {
        EXPECT_EQ(r.status, 401);  // the sign-in credentials live in the same file
    } else {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind("Внутренняя ошибка сервера: ", 0), 0u);
        r = call("PUT", "/api/configs/security", R"({"login": "a", "password": "b"})");
        EXPECT_EQ(r.status, 500);
    }
    EXPECT_EQ(read_file(home_.config_path()), "{ broken");
}

// A missing login or a missing password gives the same message. Broken JSON answers 500 with the
// endpoint's prefix.
TEST_P(ConfigApiTest, SecurityStoresOnlyTheHashAndEndsOldTokens) {
    const std::vector<Case> refusals = {
        {"empty", "{}", 400, {{"error", "Нет данных для обновления."}}},
        {"no password", R"({"login": "a"})", 400, {{"error", "Поля 'login' и 'password' обязательны."}}},
        {"no login", R"({"password": "a"})", 400, {{"error", "Поля 'login' и 'password' обязательны."}}},
        {"number password", R"({"login": "a", "password": 5})", 400,
         {{"error", "Некорректный тип для 'password': ожидался str."}}},
        {"not JSON", "{x", 500, {{"error_prefix", "Ошибка обновления настроек безопасности: "}}},
    };
    RUN_CASES("PUT", "/api/configs/security", refusals);
    // Kept so the test can show that tokens issued before the change are refused after it.
    const std::string old_token = token_;
    auto r = call("PUT", "/api/configs/security", json{{"login", "operator"}, {"password", "новый пароль"}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"message", "Настройки безопасности успешно обновлены."}}));

    const std::string file = read_file(home_.config_path());
    // The file never holds the plain password; the login changes, and the stored hash verifies
    // against the new password.
    EXPECT_EQ(file.find("новый пароль"), std::string::npos);
    config::ConfigHandler handler;
    EXPECT_EQ(handler.main_config.auth.login, "operator");
    EXPECT_TRUE(utils::verify_password("новый пароль", handler.main_config.auth.password.get<std::string>()));

    // Token and sign-in checks exist only over HTTP.
    if (!over_http()) return;
    // Right after the change, the old token gets 401, the old credentials no longer sign in, and
    // the new credentials do.
    EXPECT_EQ(call("GET", "/api/configs/monitoring", "", JSON_TYPE, old_token).status, 401);
    EXPECT_TRUE(sign_in("admin", PASSWORD).empty());
    const std::string fresh = sign_in("operator", "новый пароль");
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(call("GET", "/api/configs/monitoring", "", JSON_TYPE, fresh).status, 200);
}

TEST_P(ConfigApiTest, SubnetsLifecycle) {
    const std::vector<Case> creation = {
        {"empty", "{}", 400, {{"error", "Отсутствует обязательное поле 'ip'."}}},
        {"no ip", R"({"name": "a"})", 400, {{"error", "Отсутствует обязательное поле 'ip'."}}},
        {"ip not text", R"({"ip": 5})", 400, {{"error", "Некорректный тип для 'ip': ожидался str."}}},
        {"enable not bool", R"({"ip": "127.0.5.0/24", "enable": "yes"})", 400,
         {{"error", "Некорректный тип для 'enable': ожидался bool."}}},
        {"created", R"({"ip": "127.0.5.0/24", "name": "Ряд", "password": "miner-secret"})", 201,
         {{"message", "Подсеть 127.0.5.0/24 успешно создана"}, {"id", 1}}},
        {"same text again", R"({"ip": "127.0.5.0/24"})", 400, {{"error", "Подсеть 127.0.5.0/24 уже существует."}}},
        {"same network written differently", R"({"ip": "127.0.5.1/24", "enable": false})", 201,
         {{"message", "Подсеть 127.0.5.1/24 успешно создана"}, {"id", 2}}},
        {"not JSON", "{", 500, {{"error_prefix", "Ошибка создания подсети: "}}},
    };
    RUN_CASES("POST", "/api/configs/subnetworks", creation);

    auto r = call("GET", "/api/configs/subnetworks");
    ASSERT_EQ(r.status, 200);
    json list = json::parse(r.body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["ip"], "127.0.5.0/24");
    EXPECT_EQ(list[0]["name"], "Ряд");
    EXPECT_EQ(list[0]["enable"], true);
    EXPECT_EQ(list[1]["enable"], false);
    EXPECT_TRUE(list[1]["name"].is_null());
    // Timestamps end in ' GMT', and passwords appear neither as a member nor anywhere in the body.
    EXPECT_TRUE(list[0]["timestamp"].get<std::string>().ends_with(" GMT"));
    EXPECT_FALSE(list[0].contains("password"));
    EXPECT_EQ(r.body.find("miner-secret"), std::string::npos);

    // A body with only a password counts as no change and answers 404 with the same message as an
    // unknown id. A null ip or enable is a type error.
    const std::vector<Case> updates = {
        {"empty", "{}", 400, {{"error", "Нет данных для обновления."}}},
        {"only password", R"({"password": "x"})", 404, {{"error", "Подсеть с данным ID не найдена или нет изменений."}}},
        {"null ip", R"({"ip": null})", 400, {{"error", "Некорректный тип для 'ip': ожидался str."}}},
        {"null enable", R"({"enable": null})", 400, {{"error", "Некорректный тип для 'enable': ожидался bool."}}},
    };
    RUN_CASES("PUT", "/api/configs/subnetworks/1", updates);

    r = call("PUT", "/api/configs/subnetworks/1", R"({"enable": false})");
    EXPECT_EQ(r.status, 200);
    json updated = json::parse(r.body);
    EXPECT_EQ(updated["message"], "Подсеть 127.0.5.0/24 успешно обновлена");
    EXPECT_EQ(updated["enable"], false);
    EXPECT_EQ(updated["name"], "Ряд");
    EXPECT_EQ(updated["id"], 1);
    EXPECT_FALSE(updated.contains("password"));
    // Changing enable leaves the stored password as it was.
    EXPECT_EQ(database::SubnetworksRepository::get_by_id(1)->password, "miner-secret");

    // A null name clears the name, and the message names the new ip.
    r = call("PUT", "/api/configs/subnetworks/1", R"({"name": null, "ip": "127.0.7.0/24"})");
    EXPECT_EQ(json::parse(r.body)["message"], "Подсеть 127.0.7.0/24 успешно обновлена");
    EXPECT_TRUE(json::parse(r.body)["name"].is_null());
    EXPECT_EQ(call("PUT", "/api/configs/subnetworks/99", R"({"enable": true})").status, 404);
    // An id too large for an integer is answered with 404, like an id that does not exist.
    EXPECT_EQ(call("PUT", "/api/configs/subnetworks/99999999999999999999", R"({"enable": true})").status, 404);

    r = call("DELETE", "/api/configs/subnetworks/1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"message", "Подсеть 127.0.7.0/24 успешно удалена"}}));
    // Deleting the same id twice: the second time answers 404 with its own message.
    r = call("DELETE", "/api/configs/subnetworks/1");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body), (json{{"error", "Подсеть с данным ID не найдена."}}));
    if (over_http()) {
        EXPECT_EQ(call("PUT", "/api/configs/subnetworks/abc", R"({"enable": true})").status, 405);
    }
}

// Another connection holds a write transaction, so with a 200 ms busy timeout the create fails
// with 500, and the database's own message follows the endpoint's prefixes. Once the transaction
// is committed, the same request succeeds.
TEST_P(ConfigApiTest, LockedDatabaseAnswersWithTheEndpointsMessage) {
    database::set_busy_timeout(std::chrono::milliseconds(200));
    // A separate connection to the same database file the handlers use.
    SQLite::Database holder = database::open_database(home_.database_path());
    database::WriteTransaction lock(holder);
    auto r = call("POST", "/api/configs/subnetworks", R"({"ip": "127.0.5.0/24"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body),
              (json{{"error", "Ошибка создания подсети: Ошибка при создании Subnetworks: database is locked"}}));
    lock.commit();
    EXPECT_EQ(call("POST", "/api/configs/subnetworks", R"({"ip": "127.0.5.0/24"})").status, 201);
}

// Without a token, each listed route answers 401, even when it is sent a JSON body.
TEST_P(ConfigApiTest, EveryRouteNeedsASignedInClient) {
    if (!over_http()) GTEST_SKIP() << "sign-in is the server's";
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/configs/main"},
             {"GET", "/api/configs/main/clear/cache"},
             {"GET", "/api/configs/subnetworks"},
             {"PUT", "/api/configs/security"},
             {"GET", "/api/configs/monitoring"},
             {"GET", "/api/configs/scheduler"}}) {
        auto r = http(server_->port(), method, target, {{"Content-Type", JSON_TYPE}}, "{}");
        EXPECT_EQ(r.status, 401) << method << " " << target;
    }
}

// Runs every test once per transport; the name generator adds the suffix Router or Http.
INSTANTIATE_TEST_SUITE_P(Transports, ConfigApiTest, ::testing::Values(Transport::ROUTER, Transport::HTTP),
                         [](const auto& info) { return info.param == Transport::HTTP ? "Http" : "Router"; });

}  // namespace
}  // namespace kelvan::test
