/*
 * Builds ServerOptions from the environment, runs Server until SIGTERM or SIGINT, and maps
 * start-up failures to exit status 1.
 */
#include <exception>

#include "server/server.hpp"
#include "utils/password.hpp"
#include "utils/paths.hpp"

namespace kelvan::server {

int run_socketio_server() {
    auto logger = logging::setup_logger("Server");
    ServerOptions options;
    // An invalid PORT ends the process with status 1 before any server is built.
    try {
        options.port = utils::http_port();
    } catch (const std::exception& e) {
        logger->error("Некорректный порт веб-сервера: {}", e.what());
        return 1;
    }
    options.logger = logger;
    options.static_dir = utils::static_dir();
    options.secret = utils::env_or("SECRET_KEY", "");  // empty: the server draws a random one
    options.internal_token = utils::env_or("KELVAN_INTERNAL_TOKEN", "");
    try {
        // The constructor binds the port, so a port that is already taken lands in the catch
        // below; wait() returns only after a signal, which gives status 0.
        Server server(std::move(options));
        server.handle_signals();
        logger->info("Запуск SocketIO-сервера на порту {}…", server.port());
        server.wait();
    } catch (const std::exception& e) {
        logger->error("Не удалось запустить веб-сервер: {}", e.what());
        return 1;
    }
    return 0;
}

}  // namespace kelvan::server
