// The whole agent as an operator runs it: `kelvan --auto` in a temporary home on a free
// port, stopped with SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "support/services.hpp"

namespace kelvan {
namespace {

using namespace std::chrono_literals;

// Formats the local date as YYYY-MM-DD and reads that day's _kelvan.log from log_dir. It returns
// an empty string until the file exists.
std::string today_log(const std::filesystem::path& log_dir) {
    std::time_t now = std::time(nullptr);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&now));
    return test::read_file(log_dir / (std::string(day) + "_kelvan.log"));
}

// The pattern matches the line the agent writes for each started process and captures the digits
// after PID:, which std::stoi converts.
std::vector<pid_t> status_line_pids(const std::string& log) {
    std::vector<pid_t> pids;
    std::regex re(R"(успешно запущен \(PID: (\d+)\)\.)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        pids.push_back(std::stoi((*it)[1]));
    return pids;
}

// Each test gets its own home, static folder and HTTP port, chosen anew for every fixture.
class AgentTest : public ::testing::Test {
protected:
    test::TempDir home_;
    test::TempDir static_dir_;
    unsigned short port_ = test::free_port();

    // Every port the agent may open is set to a fresh free port, so parallel runs do not clash.
    // The timezone command becomes /bin/true, which does nothing and succeeds.
    test::ChildProcess::Options options() {
        test::ChildProcess::Options o;
        o.env = {{"KELVAN_HOME", home_.path().string()},
                 {"PORT", std::to_string(port_)},
                 {"KELVAN_STATIC_DIR", static_dir_.path().string()},
                 {"KELVAN_TIMEZONE_COMMAND", "/bin/true"},
                 {"KELVAN_ADMIN_PASSWORD", "s3cret-for-tests"},
                 {"KELVAN_REDIS_PORT", std::to_string(test::free_port())},
                 {"KELVAN_MQTT_PORT", std::to_string(test::free_port())}};
        o.stdout_file = home_.path() / "stdout.txt";
        o.stderr_file = home_.path() / "stderr.txt";
        return o;
    }

    // Rereads the whole dated log every 100 ms until text appears or the deadline passes.
    bool wait_for_log(const std::string& text, std::chrono::seconds deadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (today_log(home_.path() / "log").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_F(AgentTest, AutoModeStartsEveryProcessAndSigtermStopsThemAll) {
    test::ChildProcess agent({(test::build_dir() / "kelvan").string(), "--auto"}, options());
    // The jobs collector is the last of the nine start lines checked below, so once it appears the
    // whole start sequence should be in the log.
    ASSERT_TRUE(wait_for_log("Miners Jobs Collector Process", 60s)) << today_log(home_.path() / "log");
    std::string log = today_log(home_.path() / "log");

    EXPECT_NE(log.find("[INFO] [MainProcess]: Kelvan Agent 0.2.8-rc-18"), std::string::npos);
    EXPECT_NE(log.find("[INFO] [MainProcess]: Файл конфигурации загружен успешно"), std::string::npos);
    EXPECT_NE(log.find("[INFO] [MainProcess]: Запуск остальных процессов..."), std::string::npos);
    const char* keys[] = {"HTTP+SocketIO Server Process",      "Init DB Process",
                          "Notifications Collector Process",   "MQTT Subscriber Collector Process",
                          "MQTT Publisher Collector Process",  "Kafka Producer Collector",
                          "Scheduler Management Process",      "Miners Data Collector Process",
                          "Miners Jobs Collector Process"};
    // Each key must be found after the previous one, so the loop checks start order as well as
    // presence. Because last starts at 0, the first key must also lie past offset 0.
    std::size_t last = 0;
    for (const char* key : keys) {
        auto at = log.find(std::string("[INFO] [MainProcess]: ") + key + " успешно запущен (PID: ");
        ASSERT_NE(at, std::string::npos) << key << "\n" << log;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    auto pids = status_line_pids(log);
    // Exactly nine PIDs, one per key. An extra start line for any process makes this fail.
    ASSERT_EQ(pids.size(), 9u);

    // The configuration was created in its normal form, with a hashed password.
    auto config = nlohmann::ordered_json::parse(test::read_file(home_.path() / "config" / "config.json"));
    EXPECT_EQ(config["config"][0]["agent_name"], "default_agent_name");
    EXPECT_EQ(config["config"][0]["auth"]["login"], "admin");
    EXPECT_NE(config["config"][0]["auth"]["password"], "s3cret-for-tests");
    EXPECT_EQ(log.find("s3cret-for-tests"), std::string::npos);

    // After SIGTERM the agent must exit with status 0 within 30 s.
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30s), 0);
    // kill with signal 0 sends nothing and only checks whether the pid exists, so it must fail for
    // every recorded child.
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " outlived the agent";
    EXPECT_NE(test::read_file(home_.path() / "stdout.txt").find("Корректное завершение работы... Остановка всех процессов."),
              std::string::npos);
}

}  // namespace
}  // namespace kelvan
