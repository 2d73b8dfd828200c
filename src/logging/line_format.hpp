#pragma once
// The text of one log line, shared by every output. Pure code: no I/O, no locks.
#include <spdlog/common.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kelvan::logging {

// DEBUG, INFO, WARNING, ERROR, CRITICAL; spdlog's trace is shown as DEBUG (the agent
// never logs below DEBUG) and "off" as its own name.
std::string_view level_name(spdlog::level::level_enum level);

// ANSI colour put before a console line; the reset code for a level without a colour.
std::string_view colour_code(spdlog::level::level_enum level);
inline constexpr std::string_view RESET_CODE = "\x1b[0m";

// "[YYYY-mm-dd HH:MM:SS] [LEVEL] [process]: message" in local time, without a line feed.
std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view process, std::string_view message);

// "YYYY-mm-dd" of the local date at when: the name stem of the day's log file.
std::string local_date(std::chrono::system_clock::time_point when);

}  // namespace kelvan::logging
