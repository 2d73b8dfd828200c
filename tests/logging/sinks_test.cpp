/*
 * Tests the console and daily file sinks directly through plain spdlog loggers, with no
 * setup_logger involved. ConsoleSink writes to a pipe so its bytes can be read back exactly.
 * DailyFileSink gets a ManualClock, so the tests can move the local date across midnight. That
 * lets them check appending, file mode, rollover on the first write of a new day, and a lost write
 * when the file cannot be opened. Writers running in parallel, each with its own sink, must still
 * produce whole lines.
 */
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "logging/console_sink.hpp"
#include "logging/daily_file_sink.hpp"
#include "logging_test_support.hpp"

namespace kelvan::logging {
namespace {

using test::file_lines;
using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::chrono::system_clock::time_point>> now =
        std::make_shared<std::atomic<std::chrono::system_clock::time_point>>();
    DailyFileSink::Clock fn() const {
        // The lambda holds its own copy of the shared pointer, so the sink keeps seeing the times
        // the test sets. The value is atomic because the sink and the test may reach it from
        // different threads.
        return [now = now] { return now->load(); };
    }
    void set(std::chrono::system_clock::time_point t) { now->store(t); }
};

// How many descriptors of this process point at path.
int open_descriptors_of(const fs::path& path) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Each entry in /proc/self/fd is a link to what that descriptor refers to. Entries that
        // cannot be read are skipped through the error code instead of throwing.
        if (fs::read_symlink(entry.path(), ec) == path) ++n;
    }
    return n;
}

// Sends one record through a ConsoleSink that writes to a pipe and returns every byte written. The
// sink is destroyed inside the block and the write end is closed, so read reaches end of file and
// the loop stops.
std::string console_output(spdlog::level::level_enum level, const std::string& message) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
        auto sink = std::make_shared<ConsoleSink>(fds[1]);
        spdlog::logger logger("console", sink);
        // Debug level, so debug records are not filtered out before they reach the sink.
        logger.set_level(spdlog::level::debug);
        logger.log(level, message);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(ConsoleSink, WrapsEachLevelInItsColourAndTheReset) {
    const std::pair<spdlog::level::level_enum, std::string> cases[] = {
        {spdlog::level::debug, "\x1b[34m"}, {spdlog::level::info, "\x1b[97m"},  {spdlog::level::warn, "\x1b[33m"},
        {spdlog::level::err, "\x1b[31m"},   {spdlog::level::critical, "\x1b[41m"},
    };
    for (const auto& [level, code] : cases) {
        std::string out = console_output(level, "сообщение");
        // rfind at position 0 checks that the output starts with the level's sequence directly
        // followed by the line's opening bracket.
        EXPECT_EQ(out.rfind(code + "[", 0), 0u) << out;
        EXPECT_TRUE(out.ends_with("]: сообщение\x1b[0m\n")) << out;
    }
    EXPECT_NE(console_output(spdlog::level::err, "x").find("] [ERROR] [MainProcess]: x"), std::string::npos);
}

TEST(DailyFileSink, PlainLinesAppendedToTheDaysFile) {
    TempDir dir;
    ManualClock clock;
    clock.set(test::local_time(2025, 1, 27, 12, 0, 0));
    fs::path path = dir.path() / "2025-01-27_kelvan.log";
    // A file that already exists for that day is appended to, not replaced, so its earlier line
    // stays first.
    test::write_file(path, "earlier line\n");
    {
        auto sink = std::make_shared<DailyFileSink>(dir.path(), clock.fn());
        spdlog::logger logger("file", sink);
        logger.set_level(spdlog::level::debug);
        logger.error("сбой");
        logger.debug("отладка");
    }
    auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("] [ERROR] [MainProcess]: сбой"), std::string::npos);
    // The file gets plain text, with no escape byte in it.
    EXPECT_EQ(lines[1].find('\x1b'), std::string::npos);
    EXPECT_NE(lines[2].find("] [DEBUG] [MainProcess]: отладка"), std::string::npos);
}

TEST(DailyFileSink, NewFileCreatedPrivate) {
    TempDir dir;
    DailyFileSink sink(dir.path());
    auto perms = fs::status(sink.current_path()).permissions();
    // Only owner read and write are set: no execute bit and nothing for group or others.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DailyFileSink, FirstWriteAfterMidnightOpensTheNewDayAndClosesTheOld) {
    TempDir dir;
    ManualClock clock;
    clock.set(test::local_time(2024, 12, 10, 23, 59, 59));
    auto sink = std::make_shared<DailyFileSink>(dir.path(), clock.fn());
    spdlog::logger logger("file", sink);
    fs::path old_file = dir.path() / "2024-12-10_kelvan.log";
    fs::path new_file = dir.path() / "2024-12-11_kelvan.log";

    logger.info("до полуночи");
    EXPECT_EQ(sink->current_path(), old_file);
    clock.set(test::local_time(2024, 12, 11, 0, 0, 0));
    EXPECT_FALSE(fs::exists(new_file)) << "rollover happens at the first write, not by itself";
    logger.info("после полуночи");
    logger.info("ещё");

    EXPECT_EQ(sink->current_path(), new_file);
    // After rollover no descriptor of this process stays open on the old file, and exactly one is
    // open on the new one.
    EXPECT_EQ(open_descriptors_of(old_file), 0);
    EXPECT_EQ(open_descriptors_of(new_file), 1);
    auto old_lines = file_lines(old_file);
    auto new_lines = file_lines(new_file);
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_TRUE(old_lines[0].ends_with("до полуночи"));
    ASSERT_EQ(new_lines.size(), 2u);
    EXPECT_TRUE(new_lines[0].ends_with("после полуночи"));
}

TEST(DailyFileSink, WriteFailureLosesTheLineWithoutThrowing) {
    TempDir dir;
    fs::path log_dir = dir.path() / "log";
    fs::create_directory(log_dir);
    ManualClock clock;
    clock.set(test::local_time(2024, 12, 10, 23, 0, 0));
    auto sink = std::make_shared<DailyFileSink>(log_dir, clock.fn());
    spdlog::logger logger("file", sink);
    std::string reported;
    logger.set_error_handler([&](const std::string& text) { reported = text; });

    // With the folder gone the new day's file cannot be opened. The sink reports that through the
    // logger's error handler, naming the file, and the record is lost.
    fs::remove_all(log_dir);  // the next day's file cannot be created
    clock.set(test::local_time(2024, 12, 11, 0, 0, 1));
    EXPECT_NO_THROW(logger.info("потеряна"));
    EXPECT_NE(reported.find("2024-12-11_kelvan.log"), std::string::npos) << reported;

    fs::create_directory(log_dir);
    // The next write tries again to open the same day's file and succeeds now that the folder
    // exists.
    logger.info("записана");
    auto lines = file_lines(log_dir / "2024-12-11_kelvan.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("записана"));
}

TEST(DailyFileSink, ConcurrentWritersInterleaveWholeLines) {
    TempDir dir;
    constexpr int WRITERS = 4;
    constexpr int LINES = 400;
    // The 300-character tail makes lines long, so writes mixed up inside a line would leave lines
    // that do not start with a bracket or do not end with the full tail.
    const std::string tail(300, 'x');
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            // Each writer its own sink and descriptor, as separate processes have.
            auto sink = std::make_shared<DailyFileSink>(dir.path());
            spdlog::logger logger("w", sink);
            for (int i = 0; i < LINES; ++i) logger.info("writer {} line {} {}", w, i, tail);
        });
    }
    for (auto& t : threads) t.join();
    // At least one file, or two if the writers ran across local midnight, because these sinks use
    // the real clock.
    auto files = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{});
    ASSERT_GE(files, 1);
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        for (const auto& line : file_lines(entry.path())) {
            ++total;
            EXPECT_TRUE(line.starts_with("[") && line.ends_with(tail)) << line.substr(0, 80);
        }
    }
    // The total is 4 × 400 = 1600 only if no line was lost or split.
    EXPECT_EQ(total, static_cast<std::size_t>(WRITERS * LINES));
}

}  // namespace
}  // namespace kelvan::logging
