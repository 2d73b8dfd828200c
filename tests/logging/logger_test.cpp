/*
 * Checks setup_logger and the global state around it against a real socket.io server and the daily
 * log file in a temporary home. Each logger gets a daily file sink first and a stream sink third.
 * The tests cover which levels reach the file, the stream and the console, and that a line carries
 * the global process name. They also cover replacing the sinks when a name repeats, logging a
 * nested exception, creating the log folder, and shutdown_logging, including after fork. TearDown
 * calls shutdown_logging so no connector thread outlives its test.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "logging/daily_file_sink.hpp"
#include "logging/line_format.hpp"
#include "logging/stream_sink.hpp"
#include "logging_test_support.hpp"

namespace kelvan::logging {
namespace {

using test::file_lines;
using test::ScopedEnv;
using test::TempHome;

// Built from the real clock, so a test running across local midnight would look in the wrong file.
std::filesystem::path todays_file(const TempHome& home) {
    return home.log_dir() / DailyFileSink::file_name(local_date(std::chrono::system_clock::now()));
}

// Every test ends its connectors, as the process does at exit.
class SetupLogger : public ::testing::Test {
protected:
    void TearDown() override { shutdown_logging(); }
    // A fresh temporary home for each test, so each one reads only the log lines it wrote itself.
    TempHome home_;
    ScopedEnv port_{"PORT", std::to_string(test::free_port())};  // no server there
};

TEST_F(SetupLogger, DebugGoesToFileAndStreamButNotConsoleInfoToAllThree) {
    test::SioServer server(test::free_port(), "internal-token");
    server.start();
    // The token must match the server's, otherwise the server refuses the connection and nothing
    // is streamed.
    ScopedEnv token("KELVAN_INTERNAL_TOKEN", "internal-token");
    std::string console;
    {
        // Stderr is redirected only inside this block; the text is read before the destructor
        // restores descriptor 2.
        test::StderrCapture capture;
        auto log = setup_logger("Routing", server.url());
        log->debug("отладочная строка");
        log->info("информационная строка");
        log->warn("предупреждение");
        // Streaming runs in the background, so the server is polled until all three lines have
        // arrived before the other outputs are checked.
        ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 3; }));
        console = capture.text();
    }
    auto streamed = server.messages();
    EXPECT_TRUE(streamed[0].ends_with("] [DEBUG] [MainProcess]: отладочная строка")) << streamed[0];
    EXPECT_TRUE(streamed[1].ends_with("] [INFO] [MainProcess]: информационная строка"));
    EXPECT_TRUE(streamed[2].ends_with("] [WARNING] [MainProcess]: предупреждение"));

    auto lines = file_lines(todays_file(home_));
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], streamed[i]) << "file and stream carry the same line";

    EXPECT_EQ(console.find("отладочная строка"), std::string::npos) << console;
    // The console gets only info and above. Each line is the streamed text wrapped in its level's
    // escape sequence, then a reset and a newline.
    EXPECT_EQ(console, "\x1b[97m" + streamed[1] + "\x1b[0m\n" + "\x1b[33m" + streamed[2] + "\x1b[0m\n");
}

TEST_F(SetupLogger, LineCarriesTheProcessNameNotTheLoggerName) {
    test::StderrCapture capture;  // keep the test output clean
    auto log = setup_logger("ConfigHandler");
    // The process name is global and separate from the logger. It is set back afterwards so later
    // tests see MainProcess again.
    set_process_name("MinersDataCollector-with-a-long-name");
    log->error("сбой");
    set_process_name("MainProcess");
    auto lines = file_lines(todays_file(home_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] [ERROR] [MinersDataCollector-with-a-long-name]: сбой")) << lines[0];
    EXPECT_EQ(lines[0].find("ConfigHandler"), std::string::npos);
}

TEST_F(SetupLogger, SecondCallReturnsTheSameLoggerWithExactlyThreeFreshOutputs) {
    test::StderrCapture capture;
    auto first = setup_logger("Twice");
    auto old_sinks = first->sinks();
    // The sinks keep a fixed order, daily file first and stream third, so the old stream can be
    // found by its index.
    auto old_stream = std::dynamic_pointer_cast<StreamSink>(old_sinks.at(2));
    ASSERT_TRUE(old_stream);

    auto second = setup_logger("Twice");
    // A repeated name gives back the same logger object, but every one of its sinks is replaced by
    // a new one.
    EXPECT_EQ(first.get(), second.get());
    ASSERT_EQ(second->sinks().size(), 3u);
    EXPECT_TRUE(std::dynamic_pointer_cast<DailyFileSink>(second->sinks()[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<StreamSink>(second->sinks()[2]));
    for (const auto& sink : second->sinks())
        for (const auto& old : old_sinks) EXPECT_NE(sink.get(), old.get());
    EXPECT_TRUE(old_stream->connector_done()) << "the replaced stream must stop its connector";

    second->info("одна строка");
    EXPECT_EQ(file_lines(todays_file(home_)).size(), 1u) << "the old file output must not write too";
    // The level stays at debug, so debug records still reach the file and stream sinks.
    EXPECT_EQ(second->level(), spdlog::level::debug);
}

TEST_F(SetupLogger, LogExceptionPutsTheFailureOnFollowingLines) {
    test::StderrCapture capture;
    auto log = setup_logger("Errors");
    try {
        try {
            throw std::out_of_range("индекс вне диапазона");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("Ошибка при создании Subnetworks: сбой"));
        }
    } catch (const std::exception& e) {
        // log_exception writes the text as one record, then each level of the nested chain on a
        // line of its own: the outer runtime_error second, and the inner out_of_range with its
        // type name third.
        log_exception(log, "Ошибка цикла", e);
    }
    auto lines = file_lines(todays_file(home_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("] [ERROR] [MainProcess]: Ошибка цикла")) << lines[0];
    EXPECT_NE(lines[1].find("Ошибка при создании Subnetworks: сбой"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("std::out_of_range: индекс вне диапазона"), std::string::npos) << lines[2];
}

TEST_F(SetupLogger, LogDirectoryIsCreatedPrivate) {
    test::StderrCapture capture;
    // The folder must not exist yet, so the check sees the mode that setup_logger itself gives it.
    ASSERT_FALSE(std::filesystem::exists(home_.log_dir()));
    setup_logger("Dirs");
    auto perms = std::filesystem::status(home_.log_dir()).permissions() & std::filesystem::perms::all;
    // Only the owner may read, write and enter it; every group and other bit is clear.
    EXPECT_EQ(perms, std::filesystem::perms::owner_all);
}

TEST_F(SetupLogger, UncreatableLogDirectoryIsReportedOnStdoutAndThrown) {
    // A regular file in the path makes it impossible to create the log folder beneath it.
    test::write_file(home_.path() / "blocker", "a file where a folder should be");
    ScopedEnv home("KELVAN_HOME", (home_.path() / "blocker" / "home").string());
    testing::internal::CaptureStdout();
    EXPECT_ANY_THROW(setup_logger("NoDir"));
    std::string out = testing::internal::GetCapturedStdout();
    // The failure is printed to stdout as a line that starts with the Logger tag, because the
    // logger being set up cannot report it. setup_logger still throws.
    EXPECT_EQ(out.rfind("[Logger]: Не удалось создать директорию для логов: ", 0), 0u) << out;
}

TEST_F(SetupLogger, ShutdownStopsEveryStreamAndIsRepeatable) {
    test::StderrCapture capture;
    auto a = setup_logger("A");
    auto b = setup_logger("B");
    shutdown_logging();
    // A second shutdown does nothing more. Loggers made before it still accept records without
    // throwing.
    shutdown_logging();
    for (const auto& log : {a, b}) {
        auto stream = std::dynamic_pointer_cast<StreamSink>(log->sinks().at(2));
        EXPECT_TRUE(stream->connector_done());
    }
    EXPECT_NO_THROW(a->info("после остановки"));
}

// The supervisor sets up its logger and then forks the workers: a child inherits loggers
// whose connector threads do not exist in it.
TEST_F(SetupLogger, ForkedChildLogsReplacesAndShutsDownInheritedLoggers) {
    test::StderrCapture capture;
    auto log = setup_logger("Forked");
    log->info("из родителя");
    // Flushing every C stream before fork keeps buffered output from being written twice, once by
    // each process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child the inherited logger still writes to the file. shutdown_logging and a new
    // setup_logger must return here, without waiting on connector threads that do not exist after
    // fork.
    if (pid == 0) {
        set_process_name("ChildProcess");
        log->info("из потомка");
        shutdown_logging();
        auto again = setup_logger("Forked");
        again->info("потомок снова");
        shutdown_logging();
        ::_exit(0);
    }
    int status = -1;
    // The child is polled for up to 20 s and killed if it hangs, so a stuck child fails the test
    // instead of blocking it.
    bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung on inherited loggers";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto lines = file_lines(todays_file(home_));
    // Three lines: the parent's first one and the child's two, all appended to the same daily
    // file.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with("[ChildProcess]: из потомка"));
    EXPECT_TRUE(lines[2].ends_with("[ChildProcess]: потомок снова"));
    // The child's shutdown leaves the parent's logger working, and it appends a fourth line.
    log->info("родитель продолжает");
    EXPECT_EQ(file_lines(todays_file(home_)).size(), 4u);
}

}  // namespace
}  // namespace kelvan::logging
