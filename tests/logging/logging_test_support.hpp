#pragma once
// Helpers of the logging tests: a real Socket.IO server (tests/js/logging_sio_server.js)
// whose received events are read back, a stderr capture, and a polling wait.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/services.hpp"

namespace kelvan::test {

// Polls cond every 10 ms until it holds or the deadline passes; returns its last value.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(15));

// The given local wall-clock time (the zone of the process), for clocks injected into sinks.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second);

// Lines of a text file (without line feeds).
std::vector<std::string> file_lines(const std::filesystem::path& path);

class SioServer {
public:
    // token "-" accepts any auth. Not started until start().
    SioServer(unsigned short port, std::string token, std::optional<int> ping_interval_ms = std::nullopt);
    void start();  // returns once the port accepts connections
    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<nlohmann::json> records() const;
    // The "message" of every "logs" event received, in arrival order.
    std::vector<std::string> messages() const;
    int count(const std::string& type) const;
    // Everything the server recorded and printed, for failure messages.
    std::string dump() const;

private:
    unsigned short port_;
    std::string token_;
    std::optional<int> ping_interval_ms_;
    TempDir dir_;
    std::optional<ChildProcess> process_;
};

// Sends file descriptor 2 to a temporary file while alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    TempDir dir_;
    int saved_ = -1;
};

}  // namespace kelvan::test
