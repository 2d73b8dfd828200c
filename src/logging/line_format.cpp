/*
 * Formats the parts of a log line: level names, console colour codes, the bracketed line itself
 * and the local date that names the day's file. Both time conversions go through local_tm, which
 * fills a std::tm owned by the caller through localtime_r, so concurrent loggers share no static
 * buffer.
 */
#include "logging/line_format.hpp"

#include <ctime>

namespace kelvan::logging {

namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        // trace falls through to debug, so both print DEBUG; off and any value without a case
        // print NOTSET.
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

std::string_view colour_code(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[97m";
        case spdlog::level::warn: return "\x1b[33m";
        case spdlog::level::err: return "\x1b[31m";
        case spdlog::level::critical: return "\x1b[41m";
        // trace has no case here, so its lines get only the reset code and no colour.
        default: return RESET_CODE;
    }
}

std::string format_line(std::chrono::system_clock::time_point when, spdlog::level::level_enum level,
                        std::string_view process, std::string_view message) {
    std::tm tm = local_tm(when);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line;
    std::string_view name = level_name(level);
    // The extra 12 covers the brackets, spaces and colon (ten characters), so the appends below do
    // not reallocate.
    line.reserve(n + name.size() + process.size() + message.size() + 12);
    line.append("[").append(stamp, n).append("] [").append(name).append("] [");
    line.append(process).append("]: ").append(message);
    return line;
}

std::string local_date(std::chrono::system_clock::time_point when) {
    std::tm tm = local_tm(when);
    char text[16];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return std::string(text, n);
}

}  // namespace kelvan::logging
