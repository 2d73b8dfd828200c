/*
 * Builds the fixtures the test suites share from plain POSIX calls: a self-deleting temporary
 * folder, a scoped environment override, a loopback port picker with a connect poll, and a
 * fork/exec child launcher. RedisServer and MosquittoServer are built on these. Each picks its
 * port first and writes into its own TempDir. It then starts the daemon through ChildProcess with
 * output sent to a log in that folder, and blocks until the port accepts connections. Members are
 * destroyed in reverse order, so process_ stops the daemon before dir_ removes its folder.
 */
#include "support/services.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvan::test {

namespace fs = std::filesystem;

// mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is handed
// over before it is copied into path_. It also creates the folder with owner-only permissions.
TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "kelvan-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The previous value is saved before overwriting, so the optional lets the destructor tell a
// variable that existed from one that did not.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

// Puts back the saved value, or removes the variable when it was absent before, leaving the
// environment as it was found.
ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// dir_ is declared before env_, so the folder exists when its path is exported. env_ is destroyed
// first, so the variable is restored before the folder goes away.
TempHome::TempHome() : env_("KELVAN_HOME", dir_.path().string()) {}

// Binding port 0 makes the kernel choose an unused port. getsockname reads which one, and the
// socket is then closed so the caller can bind that port itself.
unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network byte order; ntohs turns the bytes 0x1F 0x90 into 8080.
    return ntohs(addr.sin_port);
}

// Tries a fresh connect every 50 ms until one succeeds or the deadline passes. It returns false at
// once for an address inet_pton cannot parse, and only the name localhost is mapped to an address.
bool wait_for_tcp(const std::string& host, unsigned short port, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    in_addr ip{};
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &ip) != 1) return false;
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr = ip;
        addr.sin_port = htons(port);
        // Only reachability is tested, so each attempt's socket is closed right away and the next
        // try opens a new one.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The environment variable takes precedence over the path compiled in through
// KELVAN_TEST_SOURCE_DIR.
fs::path source_dir() {
    if (const char* d = std::getenv("KELVAN_SOURCE_DIR")) return d;
    return KELVAN_TEST_SOURCE_DIR;
}

fs::path build_dir() {
    if (const char* d = std::getenv("KELVAN_BUILD_DIR")) return d;
    return KELVAN_TEST_BUILD_DIR;
}

// The pipe is created before fork so both ends exist in parent and child. O_CLOEXEC keeps the
// original ends out of the exec'ed program, while the copy that dup2 puts on STDIN_FILENO does not
// carry that flag.
ChildProcess::ChildProcess(std::vector<std::string> argv, Options options) {
    int in_pipe[2] = {-1, -1};
    if (options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Die with the test binary, so that no daemon outlives a crashed or timed-out test.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
        // These entries are set only in the child after fork, so the test process's own
        // environment is untouched.
        for (auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
        if (options.cwd) {
            // Exit code 126 marks a failed chdir and 127 a failed exec, so wait() results tell the
            // two apart.
            if (::chdir(options.cwd->c_str()) != 0) ::_exit(126);
        }
        auto redirect = [](const std::optional<fs::path>& file, int target) {
            if (!file) return;
            // Append mode lets several children share one log file. If the open fails, the stream
            // stays inherited.
            int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, target);
                ::close(fd);
            }
        };
        redirect(options.stdout_file, STDOUT_FILENO);
        redirect(options.stderr_file, STDERR_FILENO);
        // Without a pipe the child reads /dev/null, so a program that reads stdin gets end-of-file
        // instead of waiting on the test's terminal.
        if (options.stdin_pipe) ::dup2(in_pipe[0], STDIN_FILENO);
        else {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
        }
        std::vector<char*> args;
        // execvp needs mutable char* entries ending in nullptr, and it searches PATH when args[0]
        // has no slash.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent drops the read end so the child sees end-of-file once stdin_fd_ is closed.
    if (options.stdin_pipe) {
        ::close(in_pipe[0]);
        stdin_fd_ = in_pipe[1];
    }
}

// Closing stdin first lets a child that waits for input end on EOF before stop() sends any signal.
ChildProcess::~ChildProcess() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stop();
}

// Reaps with WNOHANG and caches the result in status_, so later calls answer from the cache
// instead of asking about a pid that was already reaped. A waitpid error also reports the child as
// not running but leaves status_ empty.
bool ChildProcess::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A normal exit gives its own code; a signal death gives 128 plus the signal number, so
        // SIGKILL (9) becomes 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return r == 0;
}

// Goes through running() so no signal is sent to a pid that has already been reaped.
void ChildProcess::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

// Polls every 10 ms instead of blocking in waitpid, so the deadline is kept. Once the child is
// reaped, it returns the cached status.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Loops because write may accept fewer bytes than asked. A zero or negative return becomes an
// exception.
void ChildProcess::write_stdin(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
        if (n <= 0) throw std::runtime_error("write to child stdin failed");
        off += static_cast<std::size_t>(n);
    }
}

// Setting the descriptor to -1 stops the destructor from closing it a second time.
void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

// Does nothing when no child was forked or it has already exited. SIGKILL follows only if SIGTERM
// did not end the child within grace, and then up to 5 s more are spent reaping it.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || !running()) return;
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

// Looks only in these four fixed folders, not PATH, and throws a readable error when the program
// is absent.
static std::string must_find(const char* program) {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
        fs::path p = fs::path(dir) / program;
        if (fs::exists(p)) return p.string();
    }
    throw std::runtime_error(std::string(program) + " is not installed");
}

// Options that differ from the defaults only in where output goes.
static ChildProcess::Options redirected(std::optional<fs::path> out, std::optional<fs::path> err) {
    ChildProcess::Options options;
    options.stdout_file = std::move(out);
    options.stderr_file = std::move(err);
    return options;
}

// Persistence and daemonizing are turned off, so the server stays a foreground child of this
// process and writes only into dir_.
RedisServer::RedisServer() : port_(free_port()) {
    process_.emplace(std::vector<std::string>{must_find("redis-server"), "--port", std::to_string(port_), "--bind",
                                              "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                              dir_.path().string(), "--daemonize", "no", "--loglevel",
                                              "warning"},
                     redirected(dir_.path() / "redis.log", std::nullopt));
    // If nothing listens within 10 s, the constructor throws, and the already built process_ is
    // destroyed during unwinding, which stops the server.
    if (!wait_for_tcp("127.0.0.1", port_, std::chrono::seconds(10)))
        throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
}

MosquittoServer::MosquittoServer() : port_(free_port()) {
    auto conf = dir_.path() / "mosquitto.conf";
    // mosquitto takes its listener from a config file, so one is written into the private folder
    // before the start.
    write_file(conf, "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    process_.emplace(std::vector<std::string>{must_find("mosquitto"), "-c", conf.string()},
                     redirected(std::nullopt, dir_.path() / "mosquitto.log"));
    if (!wait_for_tcp("127.0.0.1", port_, std::chrono::seconds(10)))
        throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_));
}

// An unopenable file yields an empty string instead of an error, so callers can poll for files
// that do not exist yet.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
    // Creates missing parent folders first, so a path deep inside a fresh TempDir can be written
    // directly.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kelvan::test
