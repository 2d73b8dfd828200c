/*
 * Forks the agent's processes and watches them. Each Child wraps one table entry and tracks its
 * pid and whether it has been reaped, using non-blocking waitpid so status checks never hang.
 * run_supervisor starts the first entry, waits for its TCP port, runs the configuration step and
 * then forks the rest. It then waits on the children in table order until all have ended or a
 * signal sets stop_requested. A stop sends SIGTERM, waits up to stop_grace, then sends SIGKILL and
 * reaps each child.
 */
#include "runtime/supervisor.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "logging/logger.hpp"
#include "models/version.hpp"

namespace kelvan::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Set by the SIGINT/SIGTERM handler; the waiting loop does the stop itself, outside the
// handler, because logging and waiting are not async-signal-safe.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

// Tries each address getaddrinfo returns with a non-blocking socket, each with its own timeout. A
// connect still in progress counts only if poll reports writability within timeout and SO_ERROR is
// 0. The socket is closed either way, since only reachability matters.
bool connect_once(const std::string& host, unsigned short port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool connected = false;
    for (addrinfo* ai = found; ai != nullptr && !connected; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                connected = err == 0;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return connected;
}

// A forked child of the supervisor.
class Child {
public:
    explicit Child(const ProcessEntry& entry) : entry_(entry) {}

    // Flushing every stdio buffer before fork keeps output buffered in the parent from being
    // written a second time by the child. The child never returns from run_child.
    void start() {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) return;  // reported by the status line as not running
        if (pid == 0) run_child();
        pid_ = pid;
    }

    // Once waitpid reports the child, or ECHILD says it cannot be waited for, ended_ latches and
    // later calls skip waitpid. A failed fork leaves pid_ at -1, which reads as not alive.
    bool alive() {
        if (pid_ <= 0 || ended_) return false;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) ended_ = true;
        return !ended_;
    }

    // Blocks until the child ends or a stop signal interrupts the wait.
    void wait_interruptible() {
        // Polling rather than a blocking waitpid: a signal arriving between the flag
        // check and the call would otherwise be noticed only when the child ends.
        while (pid_ > 0 && !stop_requested && alive())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    void terminate() {
        if (alive()) ::kill(pid_, SIGTERM);
    }
    void kill_hard() {
        if (alive()) ::kill(pid_, SIGKILL);
    }
    void reap() {
        if (pid_ > 0 && !ended_ && ::waitpid(pid_, nullptr, 0) >= 0) ended_ = true;
    }

    pid_t pid() const { return pid_; }
    const ProcessEntry& entry() const { return entry_; }

private:
    // If getppid already reports 1, the supervisor died before prctl took effect, so the child
    // exits at once. The entry's result becomes the exit status, or 1 when it throws a
    // std::exception. _exit skips the static destructors and atexit handlers inherited from the
    // parent.
    [[noreturn]] void run_child() {
        // No child outlives the supervisor, even when the supervisor itself is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) ::_exit(1);
        logging::set_process_name(entry_.process_name);
        int status = 1;
        try {
            status = entry_.entry();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", entry_.process_name.c_str(), e.what());
        }
        logging::shutdown_logging();
        std::fflush(nullptr);
        ::_exit(status);
    }

    ProcessEntry entry_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

void sleep_for(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace

// A pause follows every failed attempt, the last one included. With the default options, 20 failed
// attempts spend 20 s in pauses plus up to 1 s of connect time per address tried. Zero attempts
// return false at once.
bool wait_for_port(const std::string& host, unsigned short port, std::chrono::milliseconds timeout, int attempts,
                   std::chrono::milliseconds retry_pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (connect_once(host, port, timeout)) return true;
        sleep_for(retry_pause);
    }
    return false;
}

int run_supervisor(const std::vector<ProcessEntry>& table, const SupervisorOptions& options) {
    std::vector<Child> children;
    children.reserve(table.size());
    for (const auto& entry : table) children.emplace_back(entry);
    // An empty table returns 0 before anything is started or logged.
    if (children.empty()) return 0;

    // The first table entry is started alone, before the logger. The vector is already fully
    // built, so this reference cannot be moved by a reallocation.
    Child& server = children.front();
    server.start();

    auto log = logging::setup_logger("Kelvan");
    log->info("Kelvan Agent {}", models::version());

    // Stops only the server, the one child started by then, and yields exit status 1.
    auto stop_server_and_fail = [&] {
        server.terminate();
        server.reap();
        logging::shutdown_logging();
        return 1;
    };

    if (!wait_for_port(options.host, options.port, options.connect_timeout, options.connect_attempts,
                       options.retry_pause)) {
        log->error("HTTP/Socket.IO сервер недоступен. Завершение.");
        return stop_server_and_fail();
    }
    sleep_for(options.config_pause);

    try {
        // An empty config_step counts as a failure, the same as a false result.
        if (!options.config_step || !options.config_step()) return stop_server_and_fail();
        log->info("Файл конфигурации загружен успешно");
    } catch (const std::exception& e) {
        log->error("Ошибка config_initialize: {}", e.what());
        return stop_server_and_fail();
    }

    log->info("Запуск остальных процессов...");
    for (std::size_t i = 1; i < children.size(); ++i) {
        children[i].start();
        sleep_for(options.start_pause);
    }
    for (auto& child : children) {
        if (child.alive())
            log->info("{} успешно запущен (PID: {}).", child.entry().display_key, child.pid());
        else
            log->error("{} не запущен или завершился.", child.entry().display_key);
    }

    // The handlers are installed only after every fork, so the children keep the signal
    // dispositions the supervisor had before.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the signal must interrupt waitpid
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    // Waits on one child after another in table order, so the loop finishes without a stop only
    // when every child has ended.
    for (auto& child : children) {
        child.wait_interruptible();
        if (stop_requested) break;
    }
    if (!stop_requested) {
        logging::shutdown_logging();
        return 0;
    }

    log->info("Получен сигнал завершения.");
    std::printf("Корректное завершение работы... Остановка всех процессов.\n");
    std::fflush(stdout);
    for (auto& child : children) child.terminate();
    // Wait a bounded time so that no child outlives the agent, then kill what is left.
    auto until = Clock::now() + options.stop_grace;
    // Calls alive on every child without short-circuiting, so each child that has finished is
    // reaped during the grace period.
    auto any_alive = [&] {
        bool alive = false;
        for (auto& child : children) alive = child.alive() || alive;
        return alive;
    };
    while (any_alive() && Clock::now() < until) sleep_for(std::chrono::milliseconds(20));
    // kill_hard does nothing to a child that is already reaped; for the others, SIGKILL lets the
    // blocking reap return.
    for (auto& child : children) {
        child.kill_hard();
        child.reap();
    }
    logging::shutdown_logging();
    return 0;
}

}  // namespace kelvan::runtime
