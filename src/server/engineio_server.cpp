// DESIGN: Engine.IO v4 sessions with two transports. A session owns one bounded outgoing
// queue of encoded packets; whichever transport is active drains it (a long-poll GET takes
// everything queued, the websocket writer sends one frame per packet). A client whose queue
// reaches the limit is closed, so one client that never reads cannot hold memory or slow
// the relay to the others. The heartbeat sends "2" every ping_interval and closes the
// session when no "3" arrives within ping_timeout.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <sodium.h>

#include <boost/asio/detached.hpp>

#include "server/engineio_codec.hpp"
#include "server/http_util.hpp"
#include "server/server_impl.hpp"
#include "utils/password.hpp"

namespace kelvan::server {

namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

struct EngineIo::Session {
    explicit Session(asio::io_context& ioc) : wake(ioc), heartbeat(ioc) { wake.expires_at(asio::steady_timer::time_point::max()); }
    std::string sid;
    bool websocket = false;
    bool upgrading = false;
    bool closed = false;
    bool poll_active = false;
    bool pong = true;
    bool sio_connected = false;
    bool close_after_flush = false;
    std::deque<std::string> queue;
    asio::steady_timer wake;       // cancelled to wake whoever waits for the queue or the close
    asio::steady_timer heartbeat;
    std::function<void()> kill_transport;  // closes the websocket's socket while it is served
};

namespace {
constexpr const char* UNAUTHORIZED = "Требуется авторизация.";
constexpr std::size_t POLL_RESPONSE_LIMIT = 1000000;

Response text_response(int status, std::string body) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=UTF-8";
    r.body = std::move(body);
    return r;
}

Response eio_error(int code, const char* message) {
    Response r;
    r.status = 400;
    r.body = nlohmann::json{{"code", code}, {"message", message}}.dump();
    return r;
}

bool equal_secret(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

EngineIo::EngineIo(asio::io_context& ioc, asio::thread_pool& workers, Settings settings)
    : ioc_(ioc), workers_(workers), settings_(std::move(settings)) {}

EngineIo::~EngineIo() = default;

std::string EngineIo::open_packet(const std::string& sid, bool websocket) const {
    nlohmann::json open = {{"sid", sid},
                           {"upgrades", websocket ? nlohmann::json::array() : nlohmann::json::array({"websocket"})},
                           {"pingInterval", settings_.ping_interval.count()},
                           {"pingTimeout", settings_.ping_timeout.count()},
                           {"maxPayload", POLL_RESPONSE_LIMIT}};
    return "0" + open.dump();
}

std::shared_ptr<EngineIo::Session> EngineIo::create_session(bool websocket) {
    if (sessions_.size() >= settings_.max_sessions) return nullptr;
    auto s = std::make_shared<Session>(ioc_);
    s->sid = utils::random_token(20);
    s->websocket = websocket;
    sessions_[s->sid] = s;
    asio::co_spawn(ioc_, heartbeat(s), asio::detached);
    return s;
}

void EngineIo::push(const std::shared_ptr<Session>& s, std::string packet) {
    if (s->closed) return;
    if (s->queue.size() >= settings_.queue_limit) {
        ++dropped_clients_;
        settings_.logger->warn("Клиент Socket.IO не принимает сообщения, соединение закрыто (всего закрыто: {})",
                                  dropped_clients_);
        close(s, "queue overflow");
        return;
    }
    s->queue.push_back(std::move(packet));
    s->wake.cancel();
}

void EngineIo::close(const std::shared_ptr<Session>& s, const char* reason) {
    if (s->closed) return;
    settings_.logger->debug("Сессия Engine.IO {} закрыта: {}", s->sid, reason);
    s->closed = true;
    sessions_.erase(s->sid);
    s->wake.cancel();
    s->heartbeat.cancel();
    if (s->kill_transport) s->kill_transport();
    if (s->sio_connected) settings_.logger->info("Клиент отключился");
}

void EngineIo::close_all() {
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [sid, s] : sessions_) all.push_back(s);
    for (auto& s : all) close(s, "server shutdown");
}

void EngineIo::broadcast(const std::string& packet) {
    std::vector<std::shared_ptr<Session>> targets;
    for (auto& [sid, s] : sessions_)
        if (s->sio_connected) targets.push_back(s);
    for (auto& s : targets) push(s, packet);
}

asio::awaitable<void> EngineIo::heartbeat(std::shared_ptr<Session> s) {
    bool first = true;
    while (!s->closed) {
        s->heartbeat.expires_after(settings_.ping_interval);
        co_await s->heartbeat.async_wait(use_tuple);
        if (s->closed) co_return;
        s->pong = false;
        push(s, "2");
        s->heartbeat.expires_after(settings_.ping_timeout);
        // A pong cancels the wait, so the next ping follows one interval after it.
        while (!s->closed && !s->pong) {
            auto [ec] = co_await s->heartbeat.async_wait(use_tuple);
            if (!ec) break;  // time-out
        }
        if (s->closed) co_return;
        // A session that neither answers pings nor joins the namespace within one cycle is dropped.
        if (!s->pong || (first && !s->sio_connected)) {
            close(s, "ping timeout");
            co_return;
        }
        first = false;
    }
}

asio::awaitable<bool> EngineIo::authorize(std::string token) {
    if (token.empty()) co_return false;
    if (equal_secret(token, settings_.internal_token)) co_return true;
    auto credentials = settings_.credentials;
    auto secret = settings_.secret;
    auto work = [credentials, secret, token]() -> bool {
        auto c = credentials ? credentials() : std::nullopt;
        return c && check_token(secret, token, *c, unix_now()).has_value();
    };
    const bool ok = co_await on_workers(workers_, std::move(work));
    co_return ok;
}

asio::awaitable<void> EngineIo::on_packet(std::shared_ptr<Session> s, std::string packet) {
    if (s->closed || packet.empty()) {
        if (packet.empty()) close(s, "empty packet");
        co_return;
    }
    switch (packet[0]) {
        case '2': push(s, "3" + packet.substr(1)); break;
        case '3':
            s->pong = true;
            s->heartbeat.cancel();
            break;
        case '1': close(s, "client close"); break;
        case '4': co_await on_message(s, std::string_view(packet).substr(1)); break;
        case '6': break;
        default: close(s, "unknown packet"); break;
    }
}

asio::awaitable<void> EngineIo::on_message(std::shared_ptr<Session> s, std::string_view text) {
    auto packet = eio::parse_sio_packet(text);
    if (!packet) {
        close(s, "bad socket.io packet");
        co_return;
    }
    switch (packet->type) {
        case 0: {
            if (s->sio_connected) co_return;
            if (packet->nsp != "/") {
                push(s, eio::sio_connect_error(packet->nsp, "Invalid namespace"));
                co_return;
            }
            std::string token;
            if (packet->data.is_object() && packet->data.contains("token") && packet->data["token"].is_string())
                token = packet->data["token"].get<std::string>();
            const bool ok = co_await authorize(std::move(token));
            if (s->closed) co_return;
            if (ok) {
                s->sio_connected = true;
                push(s, eio::sio_connect_ok(utils::random_token(20)));
            } else {
                push(s, eio::sio_connect_error("/", UNAUTHORIZED));
                s->close_after_flush = true;
            }
            break;
        }
        case 1: close(s, "socket.io disconnect"); break;
        case 2: {
            if (!s->sio_connected || packet->nsp != "/") co_return;
            const auto& data = packet->data;
            if (!data.is_array() || data.empty() || !data[0].is_string()) co_return;
            const auto& name = data[0].get_ref<const std::string&>();
            if (name == "logs" || name == "test") broadcast(eio::sio_event(data));
            break;
        }
        default: break;  // acknowledgements and errors from clients need no answer
    }
}

asio::awaitable<Response> EngineIo::handle_polling(const Request& request) {
    auto arg = [&request](const char* name) {
        auto it = request.query.find(name);
        return it == request.query.end() ? std::string() : it->second;
    };
    if (arg("EIO") != "4") co_return eio_error(5, "Unsupported protocol version");
    if (arg("transport") != "polling") co_return eio_error(0, "Transport unknown");
    const std::string sid = arg("sid");
    if (sid.empty()) {
        if (request.method != "GET") co_return eio_error(2, "Bad handshake method");
        auto s = create_session(false);
        if (!s) co_return eio_error(3, "Bad request");
        co_return text_response(200, open_packet(s->sid, false));
    }
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) co_return eio_error(1, "Session ID unknown");
    auto s = it->second;
    if (s->websocket) co_return eio_error(3, "Bad request");
    if (request.method == "POST") {
        // One POST may carry hundreds of packets (a client flushing its backlog). Each event
        // is relayed to every client's queue, and a websocket writer sends one frame per
        // turn of the I/O loop, so handling the whole body in one turn would fill the
        // queues of websocket clients that read perfectly well and drop them as "not
        // reading". Yielding between packets lets every writer keep pace with the relay;
        // only a client whose socket stops draining falls behind.
        auto packets = eio::split_payload(request.body);
        for (std::size_t i = 0; i < packets.size() && !s->closed; ++i) {
            if (i > 0) co_await asio::post(ioc_, asio::use_awaitable);
            co_await on_packet(s, std::move(packets[i]));
        }
        Response ok = text_response(200, "ok");
        ok.content_type = "text/html";
        co_return ok;
    }
    if (request.method != "GET") co_return eio_error(3, "Bad request");
    if (s->poll_active) {
        close(s, "overlapping poll");
        co_return eio_error(3, "Bad request");
    }
    s->poll_active = true;
    while (s->queue.empty() && !s->closed && !s->websocket) co_await s->wake.async_wait(use_tuple);
    s->poll_active = false;
    if (s->queue.empty()) co_return text_response(200, s->closed ? "1" : "6");
    std::vector<std::string> packets;
    std::size_t bytes = 0;
    while (!s->queue.empty() && (packets.empty() || bytes + s->queue.front().size() < POLL_RESPONSE_LIMIT)) {
        bytes += s->queue.front().size() + 1;
        packets.push_back(std::move(s->queue.front()));
        s->queue.pop_front();
    }
    if (s->close_after_flush && s->queue.empty()) close(s, "refused");
    co_return text_response(200, eio::join_payload(packets));
}

asio::awaitable<void> EngineIo::handle_websocket(beast::tcp_stream stream, HttpRequest request) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::seconds(30);
    // Engine.IO pings keep a healthy client talking; silence this long means it is gone.
    timeouts.idle_timeout = settings_.ping_interval + 2 * settings_.ping_timeout;
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(POLL_RESPONSE_LIMIT);
    auto [ec] = co_await ws.async_accept(request, use_tuple);
    if (ec) co_return;
    ws.text(true);

    const auto target = std::string_view(request.target());
    const auto query_at = target.find('?');
    const auto query = parse_query(query_at == std::string_view::npos ? std::string_view() : target.substr(query_at + 1));
    auto arg = [&query](const char* name) {
        auto it = query.find(name);
        return it == query.end() ? std::string() : it->second;
    };
    auto fail = [&ws]() -> asio::awaitable<void> {
        co_await ws.async_close(websocket::close_code::policy_error, use_tuple);
    };
    if (arg("EIO") != "4" || arg("transport") != "websocket") {
        co_await fail();
        co_return;
    }

    std::shared_ptr<Session> s;
    if (arg("sid").empty()) {
        s = create_session(true);
        if (!s) {
            co_await fail();
            co_return;
        }
        s->queue.push_back(open_packet(s->sid, true));
    } else {
        auto it = sessions_.find(arg("sid"));
        if (it == sessions_.end() || it->second->websocket || it->second->upgrading) {
            co_await fail();
            co_return;
        }
        s = it->second;
        s->upgrading = true;
        // Probe: "2probe" -> "3probe", release the pending poll with a noop, then wait for "5".
        bool upgraded = false;
        for (int step = 0; step < 4 && !upgraded && !s->closed; ++step) {
            beast::flat_buffer buffer;
            auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
            if (rec) break;
            const std::string text = beast::buffers_to_string(buffer.data());
            if (text == "2probe") {
                static const std::string PROBE_ANSWER = "3probe";
                auto [wec, wn] = co_await ws.async_write(asio::buffer(PROBE_ANSWER), use_tuple);
                if (wec) break;
                push(s, "6");
            } else if (text == "5") {
                upgraded = true;
            } else {
                break;
            }
        }
        s->upgrading = false;
        if (!upgraded || s->closed) {
            co_await fail();
            co_return;
        }
        s->websocket = true;
        s->wake.cancel();  // a poll still waiting answers with a noop
    }

    s->kill_transport = [&ws] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    };
    auto reader = [this, s, &ws]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        while (!s->closed) {
            buffer.clear();
            auto [rec, n] = co_await ws.async_read(buffer, use_tuple);
            if (rec || !ws.got_text()) {
                close(s, "websocket read");
                co_return;
            }
            co_await on_packet(s, beast::buffers_to_string(buffer.data()));
        }
    };
    auto writer = [this, s, &ws]() -> asio::awaitable<void> {
        while (!s->closed) {
            if (s->queue.empty()) {
                co_await s->wake.async_wait(use_tuple);
                continue;
            }
            std::string packet = std::move(s->queue.front());
            s->queue.pop_front();
            auto [wec, n] = co_await ws.async_write(asio::buffer(packet), use_tuple);
            if (wec) {
                close(s, "websocket write");
                co_return;
            }
            if (s->close_after_flush && s->queue.empty()) close(s, "refused");
        }
    };
    // The reader runs beside the writer; either one closes the session (and with it the
    // socket) when it ends, which ends the other. Wait for both before the stream goes away.
    bool reader_done = false;
    asio::steady_timer reader_finished(ioc_, asio::steady_timer::time_point::max());
    asio::co_spawn(ioc_, reader(), [&reader_done, &reader_finished](std::exception_ptr) {
        reader_done = true;
        reader_finished.cancel();
    });
    co_await writer();
    while (!reader_done) co_await reader_finished.async_wait(use_tuple);
    s->kill_transport = nullptr;
    close(s, "websocket done");
}

}  // namespace kelvan::server
