#pragma once
// Test fixtures shared by every suite: a temporary KELVAN_HOME, free loopback ports, and
// launchers for real redis-server and mosquitto daemons (and any other child program)
// that die with the fixture. Everything binds to 127.0.0.1 only.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvan::test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A temporary agent home: KELVAN_HOME points at a fresh TempDir while the object lives.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path config_path() const { return path() / "config" / "config.json"; }
    std::filesystem::path database_path() const { return path() / "database" / "kelvan_data.db"; }
    std::filesystem::path log_dir() const { return path() / "log"; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
unsigned short free_port();
// True once a TCP connect to host:port succeeds within the deadline.
bool wait_for_tcp(const std::string& host, unsigned short port, std::chrono::milliseconds deadline);

// Path of a file in the source tree (KELVAN_SOURCE_DIR if set, else the tree this was built from) or the build tree.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

// A child program started with a fixed argument vector (no shell). Killed (SIGTERM, then
// SIGKILL after a grace period) and reaped on destruction.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to / overriding the inherited environment
        std::optional<std::filesystem::path> stdout_file;  // default: inherit
        std::optional<std::filesystem::path> stderr_file;  // default: inherit
        bool stdin_pipe = false;                             // write_stdin()/close_stdin() available
        std::optional<std::filesystem::path> cwd;
    };
    ChildProcess(std::vector<std::string> argv, Options options);
    explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the exit; returns the exit status (128+signal for a killed child), or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    void write_stdin(const std::string& data);
    void close_stdin();
    // SIGTERM, wait up to grace, then SIGKILL.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

// A private redis-server on 127.0.0.1:port, no persistence.
class RedisServer {
public:
    RedisServer();
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    TempDir dir_;
    std::optional<ChildProcess> process_;
};

// A private mosquitto broker on 127.0.0.1:port, anonymous access.
class MosquittoServer {
public:
    MosquittoServer();
    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    TempDir dir_;
    std::optional<ChildProcess> process_;
};

// Reads a whole file ("" when it does not exist).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace kelvan::test
