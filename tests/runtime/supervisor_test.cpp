// The supervisor is run in a forked copy of the test process, so that its signal handling
// and exit status are its own; its children are plain lambdas standing in for the agent's
// processes, and a plain TCP listener stands in for the web server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ctime>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logging/logger.hpp"
#include "runtime/supervisor.hpp"
#include "support/services.hpp"

namespace kelvan::runtime {
namespace {

using namespace std::chrono_literals;
using test::read_file;

// Listens on 127.0.0.1:port for the lifetime of the calling process.
int listen_on(unsigned short port) {
    // `SO_REUSEADDR` lets a port that an earlier test just released be bound again while it
    // lingers in TIME_WAIT. The descriptor is returned open; the server-row lambdas never close
    // it, so the port listens until that process ends.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("listen failed");
    return fd;
}

// `pause` returns only after a signal handler has run. The loop therefore keeps the process asleep
// until a signal whose default action ends it arrives.
[[noreturn]] void idle_forever() {
    for (;;) ::pause();
}

// Shrinks every pause and timeout so that start-up, failure and shutdown all finish well inside
// the tests' multi-second deadlines. `config_step` always succeeds, so the configuration stage
// passes unless a test swaps it out.
SupervisorOptions fast_options(unsigned short port) {
    SupervisorOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.connect_timeout = 200ms;
    o.connect_attempts = 5;
    o.retry_pause = 20ms;
    o.config_pause = 10ms;
    o.start_pause = 50ms;
    o.stop_grace = 2000ms;
    o.config_step = [] { return true; };
    return o;
}

// Row 0 is the server, and it must listen on `port`: the never-listening test shows that without
// this the other rows are not started. The workers are named Worker2 to Worker4, and
// `crashing_row` selects by that number, not by vector index. So `crashing_row` 3 makes `rows[2]`
// return 3 at once, and -1 crashes none.
std::vector<ProcessEntry> table(unsigned short port, int crashing_row = -1) {
    std::vector<ProcessEntry> rows;
    rows.push_back({"Server Row", "FakeServer", [port]() -> int {
                        listen_on(port);
                        idle_forever();
                    }});
    for (int i = 2; i <= 4; ++i) {
        std::string name = "Worker" + std::to_string(i);
        if (i == crashing_row)
            rows.push_back({name + " Row", name, [] { return 3; }});
        else
            rows.push_back({name + " Row", name, []() -> int { idle_forever(); }});
    }
    return rows;
}

// The log file is named after the local date in YYYY-MM-DD form plus `_kelvan.log`, under the
// temporary home's log directory.
std::string today_log(const test::TempHome& home) {
    std::time_t now = std::time(nullptr);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", std::localtime(&now));
    return read_file(home.log_dir() / (std::string(day) + "_kelvan.log"));
}

// The supervisor in a child of the test; stopped and reaped by the destructor.
class SupervisorRun {
public:
    // `fork` copies the test process, including `rows` and `options`. The child runs the
    // supervisor and leaves through `_exit`, so it never returns into gtest or runs the parent's
    // exit handlers. In the parent, `pid_` holds the child's pid.
    SupervisorRun(std::vector<ProcessEntry> rows, SupervisorOptions options) {
        pid_ = ::fork();
        if (pid_ == 0) ::_exit(run_supervisor(rows, options));
    }
    // A supervisor that `wait` never saw exit is killed with `SIGKILL` and reaped, so a failed
    // assertion does not leave it running. After `wait` has reaped it, its pid must not be
    // signalled again.
    ~SupervisorRun() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Polls every 10 ms with `WNOHANG` until the deadline. It returns the exit code, or 128 plus
    // the signal number for a signal death (`SIGKILL` gives 137), or `nullopt` on timeout. It
    // records `status_` so the destructor knows the child is already gone.
    std::optional<int> wait(std::chrono::milliseconds deadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_;
    std::optional<int> status_;
};

// Re-reads the whole log file every 20 ms. It returns true as soon as the text appears and false
// once the deadline has passed.
bool wait_for_text(const test::TempHome& home, const std::string& text, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (today_log(home).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Collects, in log order, every number written as "(PID: n)." — the format of the supervisor's
// started lines. Any other line using that pattern would also be counted.
std::vector<pid_t> logged_pids(const std::string& log) {
    std::vector<pid_t> pids;
    std::regex re(R"(\(PID: (\d+)\)\.)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
        pids.push_back(std::stoi((*it)[1]));
    return pids;
}

// Signal 0 delivers nothing and only reports whether the pid can be signalled. A zombie that has
// not been reaped still counts as existing.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Each test gets its own temporary home and a free port, and exports `PORT` for the fixture's
// lifetime. `port_` is declared before `port_env_` because members are initialised in declaration
// order, and `port_env_` reads `port_`.
class SupervisorTest : public ::testing::Test {
protected:
    test::TempHome home_;
    unsigned short port_ = test::free_port();
    // The loggers' stream targets the same port; a plain listener never completes the
    // Socket.IO handshake, which the stream output must tolerate.
    test::ScopedEnv port_env_{"PORT", std::to_string(port_)};
};

// Waiting for Worker4's line means every row has been reported. The position checks then pin the
// order: configuration loaded, then the start of the remaining processes, then each row in table
// order. After `SIGTERM`, the supervisor must exit with 0 and none of the four logged pids may
// remain.
TEST_F(SupervisorTest, StartsAllRowsInOrderAndStopsThemOnSigterm) {
    SupervisorRun run(table(port_), fast_options(port_));
    ASSERT_TRUE(wait_for_text(home_, "Worker4 Row успешно запущен", 20s)) << today_log(home_);

    std::string log = today_log(home_);
    auto pos = [&](const std::string& s) { return log.find(s); };
    EXPECT_NE(pos("[INFO] [MainProcess]: Kelvan Agent 0.2.8-rc-18"), std::string::npos);
    ASSERT_LT(pos("Файл конфигурации загружен успешно"), pos("Запуск остальных процессов..."));
    ASSERT_LT(pos("Запуск остальных процессов..."), pos("Server Row успешно запущен (PID: "));
    EXPECT_LT(pos("Server Row успешно"), pos("Worker2 Row успешно"));
    EXPECT_LT(pos("Worker2 Row успешно"), pos("Worker3 Row успешно"));
    EXPECT_LT(pos("Worker3 Row успешно"), pos("Worker4 Row успешно"));

    auto pids = logged_pids(log);
    // Exactly one logged pid is expected for each of the four rows.
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) EXPECT_TRUE(process_exists(pid));

    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(10s), 0);
    EXPECT_TRUE(wait_for_text(home_, "[INFO] [MainProcess]: Получен сигнал завершения.", 2s));
    for (pid_t pid : pids) EXPECT_FALSE(process_exists(pid)) << pid;
}

// `rows[1]` is Worker2. Its logger is set up under the module name `SomeModule`, yet its lines
// must carry the process name Worker2, which is the property checked here.
TEST_F(SupervisorTest, ChildLogLinesCarryTheirProcessName) {
    auto rows = table(port_);
    rows[1].entry = []() -> int {
        auto log = logging::setup_logger("SomeModule");
        log->info("hello from a child");
        idle_forever();
    };
    SupervisorRun run(rows, fast_options(port_));
    ASSERT_TRUE(wait_for_text(home_, "[INFO] [Worker2]: hello from a child", 20s)) << today_log(home_);
    // Until the status lines are out the supervisor keeps the default signal handling.
    ASSERT_TRUE(wait_for_text(home_, "Worker4 Row успешно запущен", 20s));
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(10s), 0);
}

// `table(port_, 3)` makes Worker3 return 3 at once. It gets an ERROR line while Worker4 still
// starts, and `SIGINT` ends the supervisor with status 0, just as `SIGTERM` does.
TEST_F(SupervisorTest, CrashedChildGetsErrorStatusLineAndOthersStillStart) {
    SupervisorRun run(table(port_, 3), fast_options(port_));
    // Matches only "Worker4 Row" so that the wait ends whichever status line that row receives.
    ASSERT_TRUE(wait_for_text(home_, "Worker4 Row", 20s)) << today_log(home_);
    std::string log = today_log(home_);
    EXPECT_NE(log.find("[ERROR] [MainProcess]: Worker3 Row не запущен или завершился."), std::string::npos) << log;
    EXPECT_NE(log.find("Worker4 Row успешно запущен"), std::string::npos);
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(10s), 0);
}

// The server row idles without ever listening, so the port wait gives up. The supervisor must end
// with status 1 and never log the start of the remaining processes.
TEST_F(SupervisorTest, ServerNeverListeningEndsWithStatusOneAndServerTerminated) {
    auto rows = table(port_);
    rows[0].entry = []() -> int { idle_forever(); };
    SupervisorRun run(rows, fast_options(port_));
    EXPECT_EQ(run.wait(20s), 1);
    std::string log = today_log(home_);
    EXPECT_NE(log.find("[ERROR] [MainProcess]: HTTP/Socket.IO сервер недоступен. Завершение."), std::string::npos);
    EXPECT_EQ(log.find("Запуск остальных процессов"), std::string::npos);
}

// Each case builds its own home, port and `PORT` value, because the fixture's `home_` and `port_`
// serve the whole test. `today_log(home)` therefore reads this case's file. A quiet `false` ends
// with status 1 and no extra line, while a thrown error ends with status 1 and its message logged.
// Neither case may log a loaded configuration or the start of the other processes.
TEST_F(SupervisorTest, ConfigurationStepOutcomes) {
    struct Case {
        const char* name;
        std::function<bool()> step;
        const char* expected_line;  // nullptr: no further line
    };
    const Case cases[] = {
        {"quiet failure", [] { return false; }, nullptr},
        {"error", []() -> bool { throw std::runtime_error("нет файла"); },
         "[ERROR] [MainProcess]: Ошибка config_initialize: нет файла"},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        unsigned short port = test::free_port();
        test::ScopedEnv port_env("PORT", std::to_string(port));
        auto options = fast_options(port);
        options.config_step = c.step;
        SupervisorRun run(table(port), options);
        EXPECT_EQ(run.wait(20s), 1) << c.name;
        std::string log = today_log(home);
        if (c.expected_line) {
            EXPECT_NE(log.find(c.expected_line), std::string::npos) << c.name << "\n" << log;
        }
        EXPECT_EQ(log.find("Файл конфигурации загружен успешно"), std::string::npos) << c.name;
        EXPECT_EQ(log.find("Запуск остальных процессов"), std::string::npos) << c.name;
    }
}

// The server listens for one second, so the port wait succeeds, then closes and returns 0. The
// other rows return 0 at once. With no signal sent, the supervisor must still end with status 0.
TEST_F(SupervisorTest, EndsWithStatusZeroWhenEveryChildEndsByItself) {
    auto rows = table(port_);
    rows[0].entry = [port = port_]() -> int {
        int fd = listen_on(port);
        ::sleep(1);
        ::close(fd);
        return 0;
    };
    for (std::size_t i = 1; i < rows.size(); ++i) rows[i].entry = [] { return 0; };
    SupervisorRun run(rows, fast_options(port_));
    EXPECT_EQ(run.wait(20s), 0);
}

// With nothing listening, all three attempts fail and the call returns false. Once a listener is
// up, a single attempt is enough, and the name `localhost` must resolve to the loopback listener.
TEST(WaitForPort, SucceedsAtOnceOnAListenerAndFailsAfterItsAttempts) {
    unsigned short port = test::free_port();
    EXPECT_FALSE(wait_for_port("127.0.0.1", port, 100ms, 3, 10ms));
    int fd = listen_on(port);
    EXPECT_TRUE(wait_for_port("localhost", port, 100ms, 1, 10ms));
    ::close(fd);
}

}  // namespace
}  // namespace kelvan::runtime
