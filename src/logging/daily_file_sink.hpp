#pragma once
// The day's log file, shared by every logger of every process of the agent.
//
// Each writer holds its own O_APPEND descriptor and writes a whole line in one write(),
// so lines of concurrent processes interleave whole. The file is chosen by the local
// date at the moment of writing (not the record's timestamp): the first line written
// after midnight closes yesterday's file and opens today's. Files are never removed.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace kelvan::logging {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Opens today's file in dir (created 0600 when new). Throws spdlog::spdlog_ex when it
    // cannot be opened. clock gives "now" for the choice of the day (tests cross midnight).
    explicit DailyFileSink(std::filesystem::path dir, Clock clock = &std::chrono::system_clock::now);
    ~DailyFileSink() override;
    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

    // Closes the open file; a later line opens the day's file again.
    void close();
    // The file lines currently go to (empty while closed).
    std::filesystem::path current_path();

    // "YYYY-mm-dd_kelvan.log"
    static std::string file_name(const std::string& date);

protected:
    // A failed write throws spdlog::spdlog_ex, which the logger hands to its error
    // handler: the line is lost and the caller never sees the failure.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void open_day(const std::string& date);  // requires mutex_
    void close_fd();                          // requires mutex_

    std::filesystem::path dir_;
    Clock clock_;
    std::string date_;  // the day of the open file
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace kelvan::logging
