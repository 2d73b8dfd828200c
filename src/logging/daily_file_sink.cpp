/*
 * Implements the per-day log file. The constructor opens the current day's file, and each sink_it_
 * compares the clock's local date with date_, reopening through open_day when the day changed or
 * the file was closed. All member state is touched under base_sink's mutex_, which base_sink takes
 * around sink_it_ and this code takes explicitly in the constructor, close and current_path.
 */
#include "logging/daily_file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/line_format.hpp"
#include "logging/logger.hpp"

namespace kelvan::logging {

DailyFileSink::DailyFileSink(std::filesystem::path dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {
    std::lock_guard lock(mutex_);
    open_day(local_date(clock_()));
}

DailyFileSink::~DailyFileSink() { close_fd(); }

std::string DailyFileSink::file_name(const std::string& date) { return date + "_kelvan.log"; }

void DailyFileSink::close() {
    std::lock_guard lock(mutex_);
    close_fd();
}

std::filesystem::path DailyFileSink::current_path() {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 ? path_ : std::filesystem::path{};
}

void DailyFileSink::close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void DailyFileSink::open_day(const std::string& date) {
    close_fd();
    date_ = date;
    path_ = dir_ / file_name(date);
    // O_APPEND makes each write land at the current end even while other processes append to the
    // same file, and mode 0600 applies only when the file is created. On failure fd_ stays -1, so
    // the next line tries to open the file again.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw spdlog::spdlog_ex("Не удалось открыть файл журнала " + path_.string() + ": " + std::strerror(errno));
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string date = local_date(clock_());
    if (fd_ < 0 || date != date_) open_day(date);

    std::string line = format_line(msg.time, msg.level, process_name(),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    // One write() per line keeps lines of concurrent writers whole; a short write only
    // happens when the disk is full or a signal interrupts, and then the rest follows.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so the message of ENOSPC is reported instead.
        if (n <= 0)
            throw spdlog::spdlog_ex("Не удалось записать строку в файл журнала " + path_.string() + ": " +
                                    std::strerror(n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kelvan::logging
