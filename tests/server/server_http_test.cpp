/*
 * End-to-end tests of the HTTP server through ServerFixture over real sockets. They cover static
 * files with index fallback, path traversal, CORS, token authentication and login, size limits,
 * keep-alive, and handlers running in parallel. They also cover the logs endpoint, and the
 * firmware and reboot endpoints whose external release URL and commands are injected through
 * environment variables. Each test starts its own fixture, so servers, temporary folders and
 * credentials are not shared between tests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/json_conventions.hpp"
#include "server_fixture.hpp"

namespace kelvan::test {
namespace {

using nlohmann::json;

// Parsing with exceptions off returns a discarded value for invalid JSON, so a bad body fails the
// comparison instead of aborting the test.
json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

TEST(ServerRouting, StaticFilesAndIndexFallback) {
    ServerFixture f;
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;  // nullptr: do not check
        const char* type;
    };
    // Unknown GET paths, including /api ones and ones with a trailing slash, fall back to
    // index.html. POST, PUT and DELETE on these paths get 405 instead. HEAD returns headers with
    // an empty body.
    const Case cases[] = {
        {"GET", "/", 200, "<html>index</html>", "text/html; charset=utf-8"},
        {"GET", "/miners", 200, "<html>index</html>", "text/html; charset=utf-8"},
        {"GET", "/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
        {"GET", "/assets/style.css", 200, "body{}", "text/css; charset=utf-8"},
        {"GET", "/api/no/such/route", 200, "<html>index</html>", nullptr},
        {"GET", "/api/logs/", 200, "<html>index</html>", nullptr},  // trailing slash is another path
        {"HEAD", "/assets/app.js", 200, "", nullptr},
        {"POST", "/miners", 405, nullptr, nullptr},
        {"PUT", "/api/logs", 405, nullptr, nullptr},
        {"DELETE", "/api/agent/reboot", 405, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = http(f.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.body) { EXPECT_EQ(r.body, c.body); }
        if (c.type) { EXPECT_EQ(r.headers["content-type"], c.type); }
    }
    // HEAD still reports the real file length: "console.log(1)" is 14 bytes.
    EXPECT_EQ(http(f.port(), "HEAD", "/assets/app.js").headers["content-length"], "14");
    // The 405 for PUT on /api/logs carries an Allow header that names GET.
    EXPECT_NE(http(f.port(), "PUT", "/api/logs").headers["allow"].find("GET"), std::string::npos);
}

TEST(ServerRouting, MissingIndexGivesNotFound) {
    ServerFixture f;
    // The index is removed after the server started, and the 404 shows it is looked up at request
    // time.
    std::filesystem::remove(f.static_dir() / "index.html");
    EXPECT_EQ(http(f.port(), "GET", "/").status, 404);
    EXPECT_EQ(http(f.port(), "GET", "/miners").status, 404);
}

TEST(ServerRouting, PathTraversalNeverLeavesStaticFolder) {
    ServerFixture f;
    // A symlink inside the static folder points at the secret file outside it.
    std::filesystem::create_symlink(f.static_dir().parent_path() / "secret.txt", f.static_dir() / "link.txt");
    // Targets mix plain "..", percent-encoded dots and slashes in both cases, and a doubled
    // leading slash.
    for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/assets/%2E%2E/%2e%2e/secret.txt",
                               "/assets/..%2f..%2fsecret.txt", "/link.txt", "/%2e%2e%2fsecret.txt", "//../secret.txt"}) {
        auto r = http(f.port(), "GET", target);
        EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << target;
        // A 200 is allowed because an unmatched path may be answered with the index page, and the
        // body check above already excludes the secret.
        EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 404) << target << " " << r.status;
    }
}

TEST(ServerCors, PreflightAndSimpleRequestsNameTheOrigin) {
    ServerFixture f;
    auto r = http(f.port(), "OPTIONS", "/api/logs",
                  {{"Origin", "http://127.0.0.1:5173"},
                   {"Access-Control-Request-Method", "GET"},
                   {"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.1:5173");
    EXPECT_EQ(r.headers["access-control-allow-headers"], "authorization, content-type");
    // The preflight echoes the origin and requested headers but sends no allow-credentials header.
    EXPECT_EQ(r.headers.count("access-control-allow-credentials"), 0u);
    // A plain request also gets its origin echoed, even when the answer is a 401.
    r = http(f.port(), "GET", "/api/agent/firmware/current", {{"Origin", "http://127.0.0.2"}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.2");
}

TEST(ServerAuth, TokensGateTheApi) {
    ServerFixture f;
    const std::string path = "/api/agent/firmware/current";
    auto r = http(f.port(), "GET", path);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body_of(r), (json{{"error", "Требуется авторизация."}}));
    EXPECT_NE(r.body.find("\\u0422"), std::string::npos);  // escaped, not raw UTF-8
    EXPECT_EQ(f.get(path, "not-a-token").status, 401);
    EXPECT_EQ(http(f.port(), "GET", path, {{"Authorization", "Basic abc"}}).status, 401);

    // A token that expired one second ago, and one signed with a different secret, must both be
    // refused.
    const auto expired = server::make_token(f.secret(), f.credentials(), server::unix_now() - 1);
    EXPECT_EQ(f.get(path, expired).status, 401);
    const auto foreign = server::make_token("another-secret", f.credentials(), server::unix_now() + 100);
    EXPECT_EQ(f.get(path, foreign).status, 401);

    const auto token = f.login_token();
    r = f.get(path, token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), (json{{"version", "0.2.8-rc-18"}}));

    f.set_password("a new password");
    EXPECT_EQ(f.get(path, token).status, 401);  // a new password ends every old token
}

TEST(ServerAuth, WrongCredentialsAreRefused) {
    ServerFixture f;
    const json refused = {{"error", "Неверный логин или пароль."}};
    // A wrong password, an unknown login, a missing password and non-string fields all produce the
    // same 401 body.
    for (const auto& body : {json{{"login", "admin"}, {"password", "wrong"}}, json{{"login", "root"}, {"password", ServerFixture::PASSWORD}},
                             json{{"login", "admin"}}, json{{"login", 1}, {"password", 2}}}) {
        auto r = http(f.port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, body.dump());
        EXPECT_EQ(r.status, 401) << body.dump();
        EXPECT_EQ(body_of(r), refused);
    }
    // After failures the address is slowed down, not locked out.
    EXPECT_FALSE(f.login_token().empty());
}

TEST(ServerLimits, OversizedBodyAndHeaders) {
    // Limits are lowered so that a 4096-byte body or header exceeds them.
    ServerFixture f([](server::ServerOptions& o) {
        o.body_limit = 1024;
        o.header_limit = 2048;
    });
    auto r = http(f.port(), "POST", "/api/auth/login", {{"Content-Type", "application/json"}}, std::string(4096, 'x'));
    EXPECT_EQ(r.status, 413);
    r = http(f.port(), "GET", "/", {{"X-Big", std::string(4096, 'y')}});
    EXPECT_EQ(r.status, 431);
    // raw_exchange is used because http() would always build a valid request line.
    EXPECT_EQ(parse_http(raw_exchange(f.port(), "NOT HTTP AT ALL\r\n\r\n")).status, 400);
    EXPECT_EQ(http(f.port(), "GET", "/").status, 200);  // still serving
}

TEST(ServerLimits, KeepAliveServesSeveralRequestsOnOneConnection) {
    ServerFixture f;
    // The first two requests have no Connection header, so under HTTP/1.1 the connection stays
    // open. The third asks to close it, which ends raw_exchange.
    const std::string one = "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string raw = raw_exchange(f.port(), one + one + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::size_t count = 0;
    // Each search restarts one byte past the last hit, so the count equals the number of 200
    // status lines.
    for (auto pos = raw.find("HTTP/1.1 200"); pos != std::string::npos; pos = raw.find("HTTP/1.1 200", pos + 1)) ++count;
    EXPECT_EQ(count, 3u);
}

TEST(ServerWorkers, SlowHandlerDoesNotHoldUpOthers) {
    // A shared_future lets the copies captured by the route handler wait on the same release.
    std::promise<void> release;
    auto released = release.get_future().share();
    ServerFixture f([released](server::ServerOptions& o) {
        // extra_routes gives the test a chance to add its own route to the server's router.
        o.extra_routes = [released](server::Router& router) {
            router.add("GET", "/api/test/slow", [released](const server::Request&) {
                released.wait();
                return server::message_response(200, "slow");
            });
        };
    });
    const auto token = f.login_token();
    // The slow request runs on its own thread and blocks inside the handler until release is set.
    auto slow = std::async(std::launch::async, [&] { return f.get("/api/test/slow", token); });
    // While the slow handler is blocked, other requests are answered.
    EXPECT_EQ(f.get("/api/agent/firmware/current", token).status, 200);
    EXPECT_EQ(http(f.port(), "GET", "/").status, 200);
    // The slow call is still pending after the other two finished, so they were not queued behind
    // it.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Release must come before get(), otherwise get() would wait on a handler that waits forever.
    release.set_value();
    EXPECT_EQ(slow.get().status, 200);
}

// Builds the query from the parts given and skips a null part. For example, ("2024", "12",
// nullptr) gives "/api/logs?year=2024&month=12&".
std::string log_target(const char* y, const char* m, const char* d) {
    std::string t = "/api/logs?";
    if (y) t += std::string("year=") + y + "&";
    if (m) t += std::string("month=") + m + "&";
    if (d) t += std::string("day=") + d;
    return t;
}

TEST(LogsEndpoint, DateRulesAndTail) {
    ServerFixture f;
    const auto token = f.login_token();
    std::filesystem::create_directories(f.home().log_dir());
    std::string content;
    // The log has 1500 lines and the endpoint returns the last 1000, so the first line returned is
    // number 501.
    for (int i = 1; i <= 1500; ++i) content += "[2024-03-05 10:00:00] [INFO] [Server]: строка " + std::to_string(i) + "\n";
    write_file(f.home().log_dir() / "2024-03-05_kelvan.log", content);
    write_file(f.home().log_dir() / "2024-03-06_kelvan.log", "one\ntwo");
    // Invalid UTF-8 bytes in this file make the read for 2024-03-07 fail with 500 below.
    write_file(f.home().log_dir() / "2024-03-07_kelvan.log", "bad \xff\xfe bytes\n");

    auto r = f.get(log_target("2024", "3", "5"), token);
    ASSERT_EQ(r.status, 200);
    auto b = body_of(r);
    EXPECT_EQ(b["date"], "2024-03-05");
    ASSERT_EQ(b["logs"].size(), 1000u);
    EXPECT_EQ(b["logs"][0], "[2024-03-05 10:00:00] [INFO] [Server]: строка 501");
    EXPECT_EQ(b["logs"][999], "[2024-03-05 10:00:00] [INFO] [Server]: строка 1500");

    // Zero-padded month and day are accepted, and a last line without a newline is still returned.
    EXPECT_EQ(body_of(f.get(log_target("2024", "03", "06"), token))["logs"], (json{"one", "two"}));

    struct Case {
        const char *y, *m, *d;
        int status;
        std::string error;
    };
    // Rows cover February 30, a missing day, an empty month treated as missing, a non-numeric day,
    // and encoded slashes in the day, which are rejected as a bad date. A valid date with no file
    // gives 404, with the date zero-padded in the message.
    const Case cases[] = {
        {"2024", "2", "30", 400, "Передана некорректная дата"},
        {"2024", "12", nullptr, 400, "Необходимо указать year, month и day"},
        {"2024", "", "1", 400, "Необходимо указать year, month и day"},
        {"2024", "1", "x", 400, "Передана некорректная дата"},
        {"2024", "1", "1%2F..%2F..", 400, "Передана некорректная дата"},
        {"2024", "1", "1", 404, "Файл логов за 2024-01-01 не найден"},
    };
    for (const auto& c : cases) {
        r = f.get(log_target(c.y, c.m, c.d), token);
        EXPECT_EQ(r.status, c.status) << log_target(c.y, c.m, c.d);
        EXPECT_EQ(body_of(r)["error"], c.error);
    }
    r = f.get(log_target("2024", "3", "7"), token);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Ошибка при чтении файла логов: "));
}

// A one-shot HTTP server on 127.0.0.1 answering every request with the given response.
class ReleaseServer {
public:
    // Binds port 0 on loopback and reads the chosen port back. The thread accepts one connection,
    // reads until the end of the request headers, sends the canned response, and closes.
    explicit ReleaseServer(std::string response) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 4);
        thread_ = std::thread([this, response] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // Shutting down the listening socket makes an accept that is still waiting return on Linux, so
    // join() also finishes when no request came.
    ~ReleaseServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // The path part is arbitrary, because the accept thread sends the same response whatever was
    // asked.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/releases/latest"; }

private:
    int fd_;
    unsigned short port_;
    std::thread thread_;
};

// The reason phrase "X" is arbitrary, and Connection: close tells the client not to wait for more.
std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(AgentEndpoints, LatestReleaseFromTheConfiguredUrl) {
    ServerFixture f;
    const auto token = f.login_token();
    {
        ReleaseServer release(http_answer(200, R"({"tag_name":"0.2.9","body":"Исправления"})"));
        // The server reads the release URL from the environment at request time, so setting it
        // after startup is enough.
        ScopedEnv url("KELVAN_RELEASE_URL", release.url());
        auto r = f.get("/api/agent/firmware/latest", token);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (json{{"latest_version", "0.2.9"}, {"release_notes", "Исправления"}}));
    }
    {
        // A JSON object without tag_name and body yields the endpoint's default version and notes
        // strings.
        ReleaseServer release(http_answer(200, R"({"name":"x"})"));
        ScopedEnv url("KELVAN_RELEASE_URL", release.url());
        EXPECT_EQ(body_of(f.get("/api/agent/firmware/latest", token)),
                  (json{{"latest_version", "неизвестно"}, {"release_notes", "Нет описания"}}));
    }
    const std::string unavailable = "Не удалось получить информацию о последней версии.";
    // A non-2xx status and a body that is not JSON both give the "unavailable" error with a
    // non-empty details field.
    for (const auto& answer : {http_answer(503, "{}"), http_answer(200, "not json")}) {
        ReleaseServer release(answer);
        ScopedEnv url("KELVAN_RELEASE_URL", release.url());
        auto r = f.get("/api/agent/firmware/latest", token);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(body_of(r)["error"], unavailable);
        EXPECT_FALSE(body_of(r)["details"].get<std::string>().empty());
    }
    {
        // Valid JSON that is an array, not an object, gives a different 500 with the
        // internal-error prefix.
        ReleaseServer release(http_answer(200, "[1,2]"));
        ScopedEnv url("KELVAN_RELEASE_URL", release.url());
        auto r = f.get("/api/agent/firmware/latest", token);
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Внутренняя ошибка сервера: "));
    }
    {
        // free_port() gives a port with nothing listening, so the connection is refused and the
        // endpoint reports "unavailable".
        ScopedEnv url("KELVAN_RELEASE_URL", "http://127.0.0.1:" + std::to_string(free_port()) + "/");
        auto r = f.get("/api/agent/firmware/latest", token);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(body_of(r)["error"], unavailable);
    }
}

TEST(AgentEndpoints, RebootAndUpdateRunInjectedPrograms) {
    ServerFixture f;
    const auto token = f.login_token();
    TempDir dir;
    const auto marker = dir.path() / "ran";
    // Writes a shell script with owner read, write and execute permission and returns its path for
    // the environment variable.
    auto script = [&dir](const std::string& name, const std::string& body) {
        auto p = dir.path() / name;
        write_file(p, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p.string();
    };
    // The ok script writes a marker file, so the test can check the command really ran.
    const auto ok = script("ok.sh", "echo ran > '" + marker.string() + "'\nexit 0");
    const auto fails = script("fails.sh", "exit 3");
    auto call = [&](const char* method, const char* path) {
        auto r = http(f.port(), method, path, {{"Authorization", "Bearer " + token}});
        return r;
    };
    {
        ScopedEnv cmd("KELVAN_REBOOT_COMMAND", ok);
        auto r = call("POST", "/api/agent/reboot");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (json{{"message", "Агент перезагружен"}}));
        EXPECT_TRUE(std::filesystem::exists(marker));
    }
    {
        ScopedEnv cmd("KELVAN_REBOOT_COMMAND", fails);
        auto r = call("POST", "/api/agent/reboot");
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Ошибка перезагрузки агента: Ошибка выполнения команды: "));
    }
    {
        // A command path that does not exist gives the "unexpected exception" message instead of
        // the command-failure one.
        ScopedEnv cmd("KELVAN_REBOOT_COMMAND", (dir.path() / "missing").string());
        auto r = call("POST", "/api/agent/reboot");
        EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Ошибка перезагрузки агента: Возникло непредвиденное исключение: "));
    }
    {
        ScopedEnv upd("KELVAN_UPDATE_SCRIPT", ok);
        auto r = call("PUT", "/api/agent/firmware/update");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (json{{"message", "Обновление прошивки запущено."}}));
    }
    {
        ScopedEnv upd("KELVAN_UPDATE_SCRIPT", fails);
        auto r = call("PUT", "/api/agent/firmware/update");
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Ошибка при обновлении прошивки: "));
    }
    {
        // For the update, a missing script gives the internal-error prefix, unlike a script that
        // exits non-zero.
        ScopedEnv upd("KELVAN_UPDATE_SCRIPT", (dir.path() / "missing.sh").string());
        auto r = call("PUT", "/api/agent/firmware/update");
        EXPECT_EQ(r.status, 500);
        EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with("Внутренняя ошибка сервера: "));
    }
}

}  // namespace
}  // namespace kelvan::test
