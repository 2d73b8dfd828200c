#pragma once
// The agent's web server: REST API, static web interface and the Socket.IO channel on one
// port. No Asio or Beast types here: the implementation lives in its own translation units.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "logging/logger.hpp"
#include "server/auth.hpp"
#include "server/router.hpp"

namespace kelvan::server {

struct ServerOptions {
    std::string address = "0.0.0.0";
    unsigned short port = 80;  // 0: pick a free port (see Server::port())
    std::filesystem::path static_dir;
    CredentialsSource credentials = config_file_credentials();
    std::string secret;          // token signing key; empty: drawn at random at start
    std::string internal_token;  // accepted in Socket.IO CONNECT from the agent's own loggers; empty: none
    std::chrono::seconds token_lifetime{std::chrono::hours(12)};
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::chrono::milliseconds read_timeout{30000};  // whole request, and keep-alive idle time
    std::size_t body_limit = 1024 * 1024;
    std::size_t header_limit = 16 * 1024;
    std::size_t worker_threads = 4;
    std::size_t client_queue_limit = 1000;  // Engine.IO packets waiting for one client
    // Failed sign-ins from one address delay that address's next attempts by
    // min(login_delay_step * failures, login_delay_max).
    std::chrono::milliseconds login_delay_step{1000};
    std::chrono::milliseconds login_delay_max{30000};
    logging::Logger logger;  // required
    // Extra routes registered after the sign-in route and before the API groups (tests).
    std::function<void(Router&)> extra_routes;
};

// Runs the server on its own threads (one I/O thread, a worker pool for handlers).
// Construction binds and listens (throws std::system_error when the port is taken);
// stop() or destruction stops accepting, closes every connection and joins the threads.
class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    void stop();
    // Blocks until the server has stopped (by stop(), or SIGTERM/SIGINT when
    // handle_signals was called).
    void wait();
    // Stops the server on SIGTERM or SIGINT.
    void handle_signals();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Entry of the process "HTTP_SocketIO_Server": reads PORT, SECRET_KEY, KELVAN_INTERNAL_TOKEN
// and the static folder from the environment, serves until SIGTERM/SIGINT and returns the
// exit status (0 after a signal, 1 when it cannot start).
int run_socketio_server();

}  // namespace kelvan::server
