// DESIGN: one I/O thread runs every connection as a coroutine (HTTP/1.1 keep-alive, limits
// and time-outs on the tcp_stream); each handler, static file read and token check goes
// to the worker pool, so a slow command or outgoing HTTP call never stalls other
// connections or the Socket.IO relay. Routing order: CORS preflight, Socket.IO, API
// routes, static files, then the index.html fallback for GET and 405 for the rest.
#include <boost/asio/detached.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "server/api/auth.hpp"
#include "server/api/routes.hpp"
#include "server/http_util.hpp"
#include "server/json_conventions.hpp"
#include "server/server_impl.hpp"
#include "utils/password.hpp"

namespace kelvan::server {

namespace {

// Error text of every 401 from run_route, whether the bearer token is absent or fails check_token.
constexpr const char* UNAUTHORIZED = "Требуется авторизация.";
// Sent in Allow on every OPTIONS answer, and in Access-Control-Allow-Methods when the preflight
// names no method.
constexpr const char* ALL_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
// Cap on LoginThrottle entries; once reached, prune runs before a new failure is stored.
constexpr std::size_t THROTTLE_ENTRIES = 10000;
// After this long without a new failure, admit and prune forget an address's record.
constexpr auto THROTTLE_MEMORY = std::chrono::minutes(15);

// ASCII-only lower-casing; the unsigned char cast keeps bytes above 127 from reaching tolower as
// negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

Response plain(int status, std::string text) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

// The scheme matches in any case ("Bearer", "BEARER") and spaces after it are stripped, so "bearer
// abc" yields "abc"; without the scheme the result is nullopt and an auth route answers 401.
std::optional<std::string> bearer_token(const Request& request) {
    const std::string value = request.header("authorization");
    if (value.size() < 7 || lower(value.substr(0, 7)) != "bearer ") return std::nullopt;
    std::string token = value.substr(7);
    while (!token.empty() && token.front() == ' ') token.erase(token.begin());
    return token;
}

}  // namespace

// Failed sign-ins per client address. Lives on the I/O thread only.
class LoginThrottle {
public:
    // step is the extra wait added per recorded failure and max caps it: with step 1 s and max 10
    // s, the third failure waits 3 s and the twelfth 10 s.
    LoginThrottle(std::chrono::milliseconds step, std::chrono::milliseconds max) : step_(step), max_(max) {}

    // When this address may try next; reserves the slot so parallel attempts queue up.
    std::chrono::steady_clock::time_point admit(const std::string& address) {
        const auto now = std::chrono::steady_clock::now();
        auto it = entries_.find(address);
        if (it == entries_.end()) return now;
        auto& e = it->second;
        if (now - e.last_failure > THROTTLE_MEMORY) {
            entries_.erase(it);
            return now;
        }
        // Each admitted attempt pushes next_allowed forward before its outcome is known: with 2
        // failures and a 1 s step, three simultaneous attempts are admitted at now, now+2 s and
        // now+4 s.
        const auto at = std::max(now, e.next_allowed);
        e.next_allowed = at + delay(e.failures);
        return at;
    }
    void record(const std::string& address, bool success) {
        if (success) {
            entries_.erase(address);
            return;
        }
        if (entries_.size() >= THROTTLE_ENTRIES) prune();
        const auto now = std::chrono::steady_clock::now();
        // operator[] creates a zeroed Entry for a first failure, so the count becomes 1.
        auto& e = entries_[address];
        // Capped at 1000 so step_ * failures stays bounded; delay itself stops at max_.
        e.failures = std::min(e.failures + 1, 1000);
        e.last_failure = now;
        // max keeps a later slot that admit already reserved instead of pulling it back.
        e.next_allowed = std::max(e.next_allowed, now + delay(e.failures));
    }

private:
    struct Entry {
        int failures = 0;
        std::chrono::steady_clock::time_point last_failure{}, next_allowed{};
    };
    // Linear back-off: failures times step, never more than max.
    std::chrono::milliseconds delay(int failures) const { return std::min(step_ * failures, max_); }
    void prune() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(entries_, [now](const auto& kv) { return now - kv.second.last_failure > THROTTLE_MEMORY; });
        if (entries_.size() >= THROTTLE_ENTRIES) entries_.clear();  // bound memory under a flood of addresses
    }
    std::chrono::milliseconds step_, max_;
    std::unordered_map<std::string, Entry> entries_;
};

struct Server::Impl {
    explicit Impl(ServerOptions opts);

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<Response> handle(Request request);
    asio::awaitable<Response> run_route(const Router::Match& match, Request request);
    asio::awaitable<Response> serve_static(const Request& request);
    void begin_shutdown();

    ServerOptions options;
    // Declared before ioc: connection coroutines still parked in the io_context erase
    // themselves from it when the io_context destroys them.
    std::unordered_set<beast::tcp_stream*> connections;  // open HTTP connections (I/O thread)
    // Concurrency hint 1: only io_thread runs this context.
    asio::io_context ioc{1};
    asio::thread_pool workers;
    tcp::acceptor acceptor{ioc};
    Router router;
    std::unique_ptr<EngineIo> engine;
    std::shared_ptr<const api::AuthSettings> auth;
    LoginThrottle throttle;
    // Optional so handle_signals can create it later on the I/O thread; begin_shutdown cancels it
    // only if it exists.
    std::optional<asio::signal_set> signals;
    // Set once by begin_shutdown; accept_loop, serve and run_route check it to stop taking new
    // work.
    bool shutting_down = false;
    std::thread io_thread;
    std::mutex mutex;  // guards finished
    std::condition_variable finished_cv;
    // Set after ioc.run returns; wait blocks on it through finished_cv.
    bool finished = false;
};

// The listening socket is opened last, so a bad address or a port in use throws from here and the
// Server constructor never starts the I/O thread. The worker pool gets at least one thread even
// when worker_threads is 0.
Server::Impl::Impl(ServerOptions opts)
    : options(std::move(opts)),
      workers(std::max<std::size_t>(1, options.worker_threads)),
      throttle(options.login_delay_step, options.login_delay_max) {
    if (!options.logger) throw std::invalid_argument("server needs a logger");
    // An empty secret becomes 32 random bytes, shared by AuthSettings and the engine settings.
    if (options.secret.empty()) options.secret = utils::random_bytes(32);
    auth = std::make_shared<const api::AuthSettings>(
        api::AuthSettings{options.credentials, options.secret, options.token_lifetime, options.logger});
    api::register_auth_routes(router, auth);
    if (options.extra_routes) options.extra_routes(router);
    api::register_api_routes(router);
    engine = std::make_unique<EngineIo>(ioc, workers,
                                        EngineIo::Settings{options.ping_interval, options.ping_timeout,
                                                           options.client_queue_limit, 1000, options.internal_token,
                                                           options.credentials, options.secret, options.logger});
    options.logger->info("Инициализация веб-приложения завершена");

    tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    acceptor.open(endpoint.protocol());
    // reuse_address lets a restart bind the port while sockets from a previous process linger in
    // TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

// shutting_down makes repeat calls return at once. Closing the acceptor aborts the pending accept,
// so accept_loop returns. Closing each HTTP socket makes its pending read or write fail, so serve
// leaves its loop. Socket.IO sockets are closed through the engine, because serve removed them
// from connections.
void Server::Impl::begin_shutdown() {
    if (shutting_down) return;
    shutting_down = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    if (signals) signals->cancel(ignored);
    engine->close_all();
    for (auto* stream : connections) stream->socket().close(ignored);
    // Handlers still running on the workers get a moment to answer; then the loop ends.
    auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::seconds(2));
    // The shared_ptr capture keeps the timer alive past this function; the loop stops after 2 s,
    // whether the wait completed or was cancelled.
    timer->async_wait([this, timer](const beast::error_code&) { ioc.stop(); });
}

asio::awaitable<void> Server::Impl::accept_loop() {
    while (!shutting_down) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (shutting_down || ec == asio::error::operation_aborted) co_return;
            continue;  // e.g. too many open files: keep serving the connections we have
        }
        // Each connection is its own detached coroutine on the same io_context; its errors never
        // reach this loop.
        asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> Server::Impl::serve(tcp::socket socket) {
    beast::error_code ec;
    // If the peer is already gone, client stays empty instead of the connection being dropped.
    const auto peer = socket.remote_endpoint(ec);
    const std::string client = ec ? std::string() : peer.address().to_string();
    beast::tcp_stream stream(std::move(socket));
    connections.insert(&stream);
    // Erases the stream from connections on every exit, including destruction of a suspended
    // coroutine, so begin_shutdown never closes a freed stream.
    struct Unregister {
        std::unordered_set<beast::tcp_stream*>& set;
        beast::tcp_stream* s;
        ~Unregister() { set.erase(s); }
    } unregister{connections, &stream};

    beast::flat_buffer buffer;
    while (!shutting_down) {
        // A parser handles one message, so each request gets a fresh one; buffer persists because
        // it may already hold bytes of the next pipelined request.
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.body_limit);
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        // This timeout also bounds the idle wait between keep-alive requests.
        stream.expires_after(options.read_timeout);
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (rec) {
            // Body and header limits map to 413 and 431, and other HTTP parse errors to 400.
            // end_of_stream (client closed between requests) and partial_message close silently,
            // as do timeouts and socket errors outside the HTTP category.
            int status = 0;
            if (rec == http::error::body_limit) status = 413;
            else if (rec == http::error::header_limit) status = 431;
            else if (rec.category() == http::make_error_code(http::error::bad_target).category() &&
                     rec != http::error::end_of_stream && rec != http::error::partial_message)
                status = 400;
            if (status != 0) {
                // HTTP/1.1 is assumed because the request's own version was never parsed.
                http::response<http::string_body> res{static_cast<http::status>(status), 11};
                res.set(http::field::content_type, "text/plain; charset=utf-8");
                res.set(http::field::connection, "close");
                res.body() = status == 413 ? "Request Entity Too Large" : status == 431 ? "Request Header Fields Too Large" : "Bad Request";
                res.prepare_payload();
                stream.expires_after(options.read_timeout);
                co_await http::async_write(stream, res, use_tuple);
            }
            break;
        }
        HttpRequest req = parser.release();
        const std::string target(req.target());
        if (beast::websocket::is_upgrade(req)) {
            if (target.starts_with("/socket.io/")) {
                // Removed before the move so begin_shutdown cannot close a stream that now belongs
                // to the engine; Unregister's later erase is then a no-op.
                connections.erase(&stream);
                co_await engine->handle_websocket(std::move(stream), std::move(req));
                co_return;
            }
            // An upgrade to any other path gets 400, then the connection closes.
            http::response<http::string_body> res{http::status::bad_request, req.version()};
            res.set(http::field::connection, "close");
            res.prepare_payload();
            co_await http::async_write(stream, res, use_tuple);
            break;
        }

        Request request;
        request.method = std::string(req.method_string());
        request.target = target;
        request.client_address = client;
        for (const auto& field : req) {
            auto name = lower(field.name_string());
            auto& slot = request.headers[name];
            // Names are lower-cased to match Request::header; repeated headers are joined, so two
            // Accept lines "a" and "b" give "a, b".
            slot = slot.empty() ? std::string(field.value()) : slot + ", " + std::string(field.value());
        }
        request.body = std::move(req.body());
        const auto q = target.find('?');
        // Decoded without plus-as-space: "+" stays literal in paths, while parse_query turns it
        // into a space.
        auto path = percent_decode(std::string_view(target).substr(0, q), false);
        if (q != std::string::npos) request.query = parse_query(std::string_view(target).substr(q + 1));

        Response response;
        // Rejects undecodable escapes, targets not starting with "/" (such as "*" or absolute-form
        // URLs) and decoded NUL bytes, e.g. "/a%00b".
        if (!path || target.empty() || target.front() != '/' || path->find('\0') != std::string::npos) {
            response = plain(400, "Bad Request");
        } else {
            request.path = std::move(*path);
            stream.expires_never();  // long polls and slow handlers are not the client's fault
            try {
                response = co_await handle(request);
            } catch (const std::exception& e) {
                options.logger->error("Необработанная ошибка при обработке {} {}: {}", request.method, request.path,
                                      e.what());
                response = error_response(500, "Внутренняя ошибка сервера");
            }
        }
        const std::string origin = request.header("origin");
        if (!origin.empty()) {
            // Any Origin is echoed; Vary tells caches the answer differs per Origin.
            response.headers.emplace_back("Access-Control-Allow-Origin", origin);
            response.headers.emplace_back("Vary", "Origin");
        }

        http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
        res.set(http::field::server, "kelvan");
        if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
        for (const auto& [name, value] : response.headers) res.insert(name, value);
        // During shutdown every response carries Connection: close.
        res.keep_alive(req.keep_alive() && !shutting_down);
        if (request.method == "HEAD") {
            // HEAD reports the length the body would have but sends none.
            res.content_length(response.body.size());
        } else {
            res.body() = std::move(response.body);
            res.prepare_payload();
        }
        stream.expires_after(options.read_timeout);
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        // A failed write or a non-keep-alive response ends the connection; otherwise the next
        // request is read from the same stream.
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

asio::awaitable<Response> Server::Impl::handle(Request request) {
    // Every OPTIONS request, on any path, is answered before routing; CORS headers appear only
    // with an Origin and mirror the requested method and headers.
    if (request.method == "OPTIONS") {
        Response r;
        r.status = 200;
        r.content_type = "text/plain; charset=utf-8";
        r.headers.emplace_back("Allow", ALL_METHODS);
        if (!request.header("origin").empty()) {
            const auto wanted = request.header("access-control-request-method");
            r.headers.emplace_back("Access-Control-Allow-Methods", wanted.empty() ? ALL_METHODS : wanted);
            const auto headers = request.header("access-control-request-headers");
            if (!headers.empty()) r.headers.emplace_back("Access-Control-Allow-Headers", headers);
            r.headers.emplace_back("Access-Control-Max-Age", "600");
        }
        co_return r;
    }
    // Socket.IO long-polling, with or without the trailing slash, goes to the engine, not the
    // router.
    if (request.path == "/socket.io/" || request.path == "/socket.io") co_return co_await engine->handle_polling(request);

    auto match = router.match(request.method, request.path);
    if (match.handler != nullptr) co_return co_await run_route(match, std::move(request));
    // Unmatched GET and HEAD go to static files and their index.html fallback.
    if (request.method == "GET" || request.method == "HEAD") co_return co_await serve_static(request);
    Response r = plain(405, "Method Not Allowed");
    std::string allow;
    // Lists the methods the router reports for this path, or GET and HEAD when it reports none;
    // OPTIONS is always appended.
    for (const auto& m : match.allowed_methods.empty() ? std::vector<std::string>{"GET", "HEAD"} : match.allowed_methods)
        allow += (allow.empty() ? "" : ", ") + m;
    r.headers.emplace_back("Allow", allow + ", OPTIONS");
    co_return r;
}

asio::awaitable<Response> Server::Impl::run_route(const Router::Match& match, Request request) {
    request.params = match.params;
    const bool login_route = request.path == api::LOGIN_PATH;
    const std::string client = request.client_address;
    if (login_route) {
        // admit runs before the handler and reserves a slot, so parallel logins from one address
        // are spaced out.
        const auto at = throttle.admit(client);
        if (at > std::chrono::steady_clock::now()) {
            asio::steady_timer wait(ioc, at);
            co_await wait.async_wait(use_tuple);
            // A shutdown during the wait answers 503 without running the handler.
            if (shutting_down) co_return plain(503, "Service Unavailable");
        }
    }
    const Handler* handler = match.handler;
    // The token is only extracted here; check_token runs inside work on a worker.
    std::optional<std::string> token = match.requires_auth ? bearer_token(request) : std::nullopt;
    const bool requires_auth = match.requires_auth;
    auto auth_settings = auth;
    // Named, not a temporary inside co_await: GCC 12 destroys such closures twice.
    auto work = [handler, requires_auth, token, auth_settings, request = std::move(request)]() mutable -> Response {
        if (requires_auth) {
            if (!token) return error_response(401, UNAUTHORIZED);
            // A missing credentials callback or an empty result rejects the token like a bad one.
            auto credentials = auth_settings->credentials ? auth_settings->credentials() : std::nullopt;
            auto login = credentials ? check_token(auth_settings->secret, *token, *credentials, unix_now()) : std::nullopt;
            if (!login) return error_response(401, UNAUTHORIZED);
            request.login = *login;
        }
        return (*handler)(request);
    };
    Response response = co_await on_workers(workers, std::move(work));
    // Only status 200 counts as a successful login; any other status, including 500, is recorded
    // as a failure.
    if (login_route) throttle.record(client, response.status == 200);
    co_return response;
}

asio::awaitable<Response> Server::Impl::serve_static(const Request& request) {
    const auto root = options.static_dir;
    const std::string path = request.path;
    auto work = [root, path]() -> Response {
        std::optional<std::filesystem::path> file;
        // "/" skips the look-up and goes straight to index.html.
        if (path != "/") file = resolve_static_file(root, path);
        // Every other GET gets the web interface's entry page, so client-side routes survive a reload.
        if (!file) file = resolve_static_file(root, "/index.html");
        if (!file) return plain(404, "Not Found");
        // The whole file is read into memory; a failure to open it becomes 404.
        std::ifstream in(*file, std::ios::binary);
        if (!in) return plain(404, "Not Found");
        std::ostringstream content;
        content << in.rdbuf();
        Response r;
        r.content_type = content_type_for(*file);
        r.body = std::move(content).str();
        return r;
    };
    co_return co_await on_workers(workers, std::move(work));
}

// accept_loop is queued before the thread starts, so ioc.run has work and does not return at once.
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
    impl_->io_thread = std::thread([impl = impl_.get()] {
        impl->ioc.run();
        // finished is set under the mutex so wait cannot miss the notification.
        std::lock_guard lock(impl->mutex);
        impl->finished = true;
        impl->finished_cv.notify_all();
    });
}

Server::~Server() {
    // Joining the workers after the I/O thread ends lets handlers still running finish before Impl
    // is destroyed.
    stop();
    impl_->workers.join();
}

unsigned short Server::port() const {
    beast::error_code ec;
    // The error-code overload yields a default endpoint on failure, so this returns 0 rather than
    // throwing; after binding port 0 it reports the port the system chose.
    return impl_->acceptor.local_endpoint(ec).port();
}

void Server::handle_signals() {
    // Posted so the signal_set is created and awaited on the I/O thread; a wait cancelled by
    // begin_shutdown does nothing.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        impl->signals.emplace(impl->ioc, SIGTERM, SIGINT);
        impl->signals->async_wait([impl](const beast::error_code& ec, int) {
            if (ec) return;
            impl->begin_shutdown();
        });
    });
}

void Server::stop() {
    // Once the thread is joined, later calls return at once. begin_shutdown runs on the I/O
    // thread, and join returns once its timer stops the loop.
    if (!impl_->io_thread.joinable()) return;
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_shutdown(); });
    impl_->io_thread.join();
}

// Blocks until the I/O thread's run returns, e.g. after a signal; the thread is still joined by
// stop or the destructor.
void Server::wait() {
    std::unique_lock lock(impl_->mutex);
    impl_->finished_cv.wait(lock, [this] { return impl_->finished; });
}

}  // namespace kelvan::server
