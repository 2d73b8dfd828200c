#pragma once
// Captures the lines one of this folder's loggers writes, for assertions on log texts.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/module_logger.hpp"

namespace kelvan::test {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                         std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Attaches to the named logger for its lifetime. Lines read "<level> <message>", level
// as spdlog spells it ("info", "error").
class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name)
        : logger_(config::module_logger(logger_name)), sink_(std::make_shared<CaptureSink>()) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }
    bool contains(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // True when some line contains part.
    bool mentions(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t count_level(const std::string& level) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.rfind(level + " ", 0) == 0) ++n;
        return n;
    }

private:
    logging::Logger logger_;
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kelvan::test
