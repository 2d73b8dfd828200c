/*
 * Implements the helpers the logging tests share. SioServer starts a node script as a child
 * process. The script writes each event it receives as one JSON line to records.jsonl in the
 * server's own temporary directory. records, messages and count read and parse that file again on
 * every call, so they see whatever has arrived so far. StderrCapture points descriptor 2 at a file
 * for its lifetime and restores the saved descriptor in its destructor.
 */
#include "logging_test_support.hpp"

#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace kelvan::test {

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With -1, mktime decides whether daylight saving applies on that date, so the result is the
    // named wall-clock time in the process's zone.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        // After the deadline the condition gets one last check, so a state reached during the
        // final sleep still counts as success.
        if (std::chrono::steady_clock::now() > until) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

SioServer::SioServer(unsigned short port, std::string token, std::optional<int> ping_interval_ms)
    : port_(port), token_(std::move(token)), ping_interval_ms_(ping_interval_ms) {}

void SioServer::start() {
    std::vector<std::string> argv{"node", (source_dir() / "tests" / "js" / "logging_sio_server.js").string(),
                                  std::to_string(port_), token_, (dir_.path() / "records.jsonl").string()};
    // The ping interval is passed as an extra trailing argument only when one was given.
    if (ping_interval_ms_) argv.push_back(std::to_string(*ping_interval_ms_));
    ChildProcess::Options options;
    options.stdout_file = dir_.path() / "server.log";
    options.stderr_file = dir_.path() / "server.err";
    process_.emplace(argv, options);
    // start returns only once the port accepts TCP connections. Otherwise the server's stderr is
    // put into the exception text.
    if (!wait_for_tcp("127.0.0.1", port_, std::chrono::seconds(15)))
        throw std::runtime_error("socket.io test server did not start: " + read_file(dir_.path() / "server.err"));
}

std::vector<nlohmann::json> SioServer::records() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : file_lines(dir_.path() / "records.jsonl")) {
        // Parsing without exceptions skips lines that are not valid JSON, such as a last line read
        // while the server is still writing it.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> SioServer::messages() const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.value("type", "") == "logs") out.push_back(r["data"].value("message", std::string("<no message>")));
    return out;
}

int SioServer::count(const std::string& type) const {
    int n = 0;
    // The comparison yields 0 or 1, adding one for each record whose type matches.
    for (const auto& r : records()) n += r.value("type", "") == type;
    return n;
}

std::string SioServer::dump() const {
    return "records:\n" + read_file(dir_.path() / "records.jsonl") + "stdout:\n" + read_file(dir_.path() / "server.log") +
           "stderr:\n" + read_file(dir_.path() / "server.err");
}

StderrCapture::StderrCapture() {
    int fd = ::open((dir_.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The original descriptor 2 is duplicated first so the destructor can restore it; after dup2
    // the file's own descriptor is no longer needed.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
}

// The file is read again on each call, so the result holds everything written to descriptor 2 so
// far.
std::string StderrCapture::text() const { return read_file(dir_.path() / "stderr.txt"); }

}  // namespace kelvan::test
