/*
 * Checks the formatting helpers the sinks share: the level word and console escape sequence chosen
 * for each spdlog level, the one-line layout of a record, and the local calendar date used to name
 * the daily file.
 */
#include "logging/line_format.hpp"

#include <gtest/gtest.h>

#include "logging_test_support.hpp"

#include <ctime>

namespace kelvan::logging {
namespace {

struct LevelCase {
    spdlog::level::level_enum level;
    const char* name;
    const char* colour;
};

TEST(LineFormat, LevelNamesAndColours) {
    const LevelCase cases[] = {
        {spdlog::level::debug, "DEBUG", "\x1b[34m"},    {spdlog::level::info, "INFO", "\x1b[97m"},
        {spdlog::level::warn, "WARNING", "\x1b[33m"},   {spdlog::level::err, "ERROR", "\x1b[31m"},
        {spdlog::level::critical, "CRITICAL", "\x1b[41m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(level_name(c.level), c.name);
        EXPECT_EQ(colour_code(c.level), c.colour) << c.name;
    }
    // Trace has no row of its own and gets the reset sequence that also closes every coloured
    // line.
    EXPECT_EQ(colour_code(spdlog::level::trace), "\x1b[0m");
}

TEST(LineFormat, LineHasLocalSecondsLevelProcessAndMessage) {
    // The extra 987 ms show that the timestamp keeps whole seconds only: 10:00:00.987 still prints
    // as 10:00:00.
    auto when = test::local_time(2024, 12, 10, 10, 0, 0) + std::chrono::milliseconds(987);
    EXPECT_EQ(format_line(when, spdlog::level::info, "MinersDataCollector", "Опрос завершён"),
              "[2024-12-10 10:00:00] [INFO] [MinersDataCollector]: Опрос завершён");
    // A newline inside the message is kept as is, so one record can span several lines of output.
    EXPECT_EQ(format_line(when, spdlog::level::warn, "MainProcess", "a\nb"),
              "[2024-12-10 10:00:00] [WARNING] [MainProcess]: a\nb");
}

TEST(LineFormat, LocalDateChangesAtLocalMidnight) {
    EXPECT_EQ(local_date(test::local_time(2025, 1, 27, 23, 59, 59)), "2025-01-27");
    EXPECT_EQ(local_date(test::local_time(2025, 1, 28, 0, 0, 0)), "2025-01-28");
}

}  // namespace
}  // namespace kelvan::logging
