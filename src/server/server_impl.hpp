#pragma once
// Internal to the server's own translation units (never include it elsewhere): the
// Asio/Beast side of the server. Threading: everything here runs on the single I/O
// thread; blocking work is sent to the worker pool with on_workers().
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "server/server.hpp"

namespace kelvan::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs fn on the worker pool and resumes the caller on its own executor with the result
// (an exception thrown by fn is rethrown in the caller). Deliberately not a coroutine
// itself: GCC 12 destroys closures passed by value into coroutines twice.
template <typename F>
auto on_workers(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [&pool](auto handler, F work) {
            asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr failure;
                R result{};
                try {
                    result = work();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::dispatch(executor, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                    std::move(handler)(failure, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(fn));
}

// The Engine.IO v4 / Socket.IO v5 server of the default namespace. Sessions live only on
// the I/O thread, so they need no locks.
class EngineIo {
public:
    struct Settings {
        std::chrono::milliseconds ping_interval;
        std::chrono::milliseconds ping_timeout;
        std::size_t queue_limit;
        std::size_t max_sessions = 1000;
        std::string internal_token;
        CredentialsSource credentials;
        std::string secret;
        logging::Logger logger;
    };
    EngineIo(asio::io_context& ioc, asio::thread_pool& workers, Settings settings);
    ~EngineIo();

    // GET/POST of the long-polling transport (and the handshake).
    asio::awaitable<Response> handle_polling(const Request& request);
    // A websocket upgrade request on the Socket.IO path; takes over the connection.
    asio::awaitable<void> handle_websocket(beast::tcp_stream stream, HttpRequest request);
    // Closes every session (server shutdown).
    void close_all();

    struct Session;

private:
    std::shared_ptr<Session> create_session(bool websocket);
    void push(const std::shared_ptr<Session>& s, std::string packet);
    void close(const std::shared_ptr<Session>& s, const char* reason);
    void broadcast(const std::string& packet);
    asio::awaitable<void> heartbeat(std::shared_ptr<Session> s);
    asio::awaitable<void> on_packet(std::shared_ptr<Session> s, std::string packet);
    asio::awaitable<void> on_message(std::shared_ptr<Session> s, std::string_view text);
    asio::awaitable<bool> authorize(std::string token);
    std::string open_packet(const std::string& sid, bool websocket) const;

    asio::io_context& ioc_;
    asio::thread_pool& workers_;
    Settings settings_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::size_t dropped_clients_ = 0;  // sessions closed because their queue overflowed
};

}  // namespace kelvan::server
