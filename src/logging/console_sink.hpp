#pragma once
// The console output: each line wrapped in its level's ANSI colour and the reset code,
// written in one write() to a descriptor (standard error in the agent).
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <unistd.h>

namespace kelvan::logging {

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // fd stays owned by the caller (tests pass a pipe).
    explicit ConsoleSink(int fd = STDERR_FILENO) : fd_(fd) {}

protected:
    // A console that cannot be written to (closed terminal) loses the line silently.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    int fd_;
};

}  // namespace kelvan::logging
