/*
 * Implements a small Socket.IO client over a WebSocket transport using Engine.IO 4, on a private
 * io_context. connect() runs the handshake coroutine to completion on the calling thread; on
 * success the socket and watchdog are kept, and run() then drives a reader and a writer coroutine
 * on that same thread until either ends. emit() and close() may be called from other threads. They
 * touch only the outbox and counters under mutex and the atomic closed flag, and they pass socket
 * work to the io thread through asio::post. A watchdog timer closes the socket when a connection
 * step or the server's ping cadence overruns.
 */
#include "logging/socketio_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace kelvan::logging {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::optional<SocketIoTarget> SocketIoTarget::parse(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    SocketIoTarget target;
    std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        target.port = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
        if (target.port.empty() || target.port.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
    } else {
        target.port = "80";
    }
    if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']')
        authority = authority.substr(1, authority.size() - 2);
    if (authority.empty()) return std::nullopt;
    target.host = std::string(authority);
    // A path other than empty or "/" replaces target.path and gets a trailing slash, so the
    // handshake query can follow it directly.
    if (!path.empty() && path != "/") {
        target.path = std::string(path);
        if (target.path.back() != '/') target.path.push_back('/');
    }
    return target;
}

struct SocketIoClient::Impl {
    explicit Impl(SocketIoOptions o) : options(std::move(o)) {}

    SocketIoOptions options;
    asio::io_context io;
    std::unique_ptr<Ws> ws;  // the connection of the current attempt or session
    // Set by close(), the reader or the writer and never reset, so a closed client stays closed.
    std::atomic<bool> closed{false};

    // Guards the outgoing queue, the pending pong, the writer's idle flag and the counter;
    // filled by any thread, emptied by the writer on the io thread.
    mutable std::mutex mutex;
    std::deque<std::string> outbox;
    bool pong_due = false;
    // True only while the writer waits on wake; wake_writer clears it, so a burst of emits posts a
    // single cancel.
    bool writer_idle = false;
    std::size_t dropped = 0;
    std::unique_ptr<asio::steady_timer> wake;  // the idle writer sleeps on it; cancel = wake up
    // Closes the socket when it expires: the limit of a connection step, then the
    // Engine.IO liveness limit (a ping is due every pingInterval, pingTimeout tolerated).
    std::unique_ptr<asio::steady_timer> watchdog;
    std::chrono::milliseconds liveness{45000};
    std::size_t max_payload = 1000000;  // the server closes the connection on a larger packet

    // expires_after cancels any earlier wait on the watchdog, whose handler then gets an error and
    // does nothing, so only the latest limit can close the socket.
    void arm_watchdog(std::chrono::milliseconds limit) {
        watchdog->expires_after(limit);
        watchdog->async_wait([this](boost::system::error_code ec) {
            if (!ec) shut_socket();
        });
    }

    // Closing the TCP layer fails any pending read or write, and cancelling the timers wakes an
    // idle writer. Both coroutines then reach their loop test and end.
    void shut_socket() {
        if (ws) beast::get_lowest_layer(*ws).close();
        if (wake) wake->cancel();
        if (watchdog) watchdog->cancel();
    }

    void wake_writer() {  // requires mutex
        if (!writer_idle) return;
        writer_idle = false;
        // The cancel is posted because the timer belongs to the io thread. It cannot run before
        // the writer suspends in async_wait, since both run on that one thread, so no wake-up is
        // lost.
        asio::post(io, [this] {
            if (wake) wake->cancel();
        });
    }

    asio::awaitable<std::optional<std::string>> read_text(beast::flat_buffer& buffer, std::string& text) {
        buffer.clear();
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        if (ec) co_return ec.message();
        text = beast::buffers_to_string(buffer.data());
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<std::string>> write_text(const std::string& text) {
        auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
        (void)n;
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<std::string>> handshake() {
        const SocketIoTarget& target = options.target;
        tcp::resolver resolver(io);
        auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
        if (rec) co_return "resolve: " + rec.message();
        // close() may have run during this await, when no socket was open for its shutdown to
        // close, so the flag is checked before going on.
        if (closed) co_return "closed";

        // Beast's own websocket timeouts are left off: its idle limit is not renewed by
        // incoming data unless it sends pings of its own, and the watchdog does the job.
        arm_watchdog(options.timeout);
        auto [cec, endpoint] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, use_tuple);
        (void)endpoint;
        if (cec) co_return "connect: " + cec.message();
        if (closed) co_return "closed";

        arm_watchdog(options.timeout);
        ws->text(true);
        auto [hec] = co_await ws->async_handshake(target.host + ":" + target.port,
                                                  target.path + "?EIO=4&transport=websocket", use_tuple);
        if (hec) co_return "websocket handshake: " + hec.message();

        beast::flat_buffer buffer;
        std::string text;
        if (auto err = co_await read_text(buffer, text)) co_return "engine.io open: " + *err;
        // The first message must be an Engine.IO open packet: '0' followed by a JSON object whose
        // ping timing and payload limit are read below, with defaults for missing keys.
        if (text.empty() || text[0] != '0') co_return "engine.io open: unexpected packet";
        auto open = nlohmann::json::parse(text.begin() + 1, text.end(), nullptr, false);
        if (!open.is_object()) co_return "engine.io open: malformed";
        // The server pings every pingInterval and gives up after pingTimeout more; silence
        // for longer than both means the connection is dead.
        auto ping_interval = std::chrono::milliseconds(open.value("pingInterval", 25000));
        auto ping_timeout = std::chrono::milliseconds(open.value("pingTimeout", 20000));
        max_payload = open.value("maxPayload", std::size_t{1000000});

        // '4' marks an Engine.IO message and '0' a Socket.IO connect to the default namespace; a
        // token, when set, travels as the connect packet's JSON payload.
        std::string connect_packet = "40";
        if (options.token) connect_packet += nlohmann::json{{"token", *options.token}}.dump();
        arm_watchdog(options.timeout);
        if (auto err = co_await write_text(connect_packet)) co_return "socket.io connect: " + *err;

        // Until the server acknowledges the namespace, pings ('2') are answered with pongs ('3').
        // A reply starting '40' ends the loop, '44' carries the refusal message, and '1' or '41'
        // mean the server closed. Anything else is ignored.
        for (;;) {
            if (auto err = co_await read_text(buffer, text)) co_return "socket.io connect: " + *err;
            if (text == "2") {
                if (auto err = co_await write_text("3")) co_return "socket.io connect: " + *err;
                continue;
            }
            if (text.rfind("40", 0) == 0) break;
            if (text.rfind("44", 0) == 0) {
                auto data = nlohmann::json::parse(text.begin() + 2, text.end(), nullptr, false);
                std::string reason = data.is_object() ? data.value("message", std::string("refused")) : "refused";
                co_return "socket.io connect refused: " + reason;
            }
            if (text.rfind("1", 0) == 0 || text.rfind("41", 0) == 0) co_return "socket.io connect: closed by server";
        }
        // With the defaults this is 25000 + 20000 = 45000 ms, the same as the initial value.
        // Cancelling the watchdog lets io.run() in connect return.
        liveness = ping_interval + ping_timeout;
        watchdog->cancel();
        co_return std::nullopt;
    }

    asio::awaitable<void> reader() {
        beast::flat_buffer buffer;
        std::string text;
        while (!closed) {
            // The watchdog is re-armed before each read, so any incoming message, not only a ping,
            // renews the liveness limit.
            arm_watchdog(liveness);
            if (co_await read_text(buffer, text)) break;
            if (text == "2") {
                std::lock_guard lock(mutex);
                pong_due = true;
                wake_writer();
            } else if (text.rfind("1", 0) == 0 || text.rfind("41", 0) == 0) {
                break;  // the server closed the transport or our namespace
            }
        }
        // Whichever of reader and writer ends first marks the client closed and shuts the socket;
        // this ends the other one and lets io.run() in run() return.
        closed = true;
        shut_socket();
    }

    asio::awaitable<void> writer() {
        while (!closed) {
            std::string frame;
            {
                std::lock_guard lock(mutex);
                // A pending pong goes before queued events, so a long outbox cannot delay it past
                // the server's pingTimeout.
                if (pong_due) {
                    pong_due = false;
                    frame = "3";
                } else if (!outbox.empty()) {
                    frame = std::move(outbox.front());
                    outbox.pop_front();
                } else {
                    writer_idle = true;
                }
            }
            if (frame.empty()) {
                wake->expires_at(asio::steady_timer::time_point::max());
                co_await wake->async_wait(use_tuple);
                continue;
            }
            if (frame.size() > max_payload) {
                // One oversized line must not cost the whole stream its connection.
                std::lock_guard lock(mutex);
                ++dropped;
                continue;
            }
            // A frame that cannot be written is lost with the connection.
            if (co_await write_text(frame)) break;
        }
        closed = true;
        shut_socket();
    }
};

SocketIoClient::SocketIoClient(SocketIoOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SocketIoClient::~SocketIoClient() {
    // Handlers still queued reference impl_; destroy them before the members they use.
    impl_->ws.reset();
    impl_->wake.reset();
    impl_->watchdog.reset();
}

std::optional<std::string> SocketIoClient::connect() {
    Impl& d = *impl_;
    if (d.closed) return "closed";
    // restart is required because io.run() returns once it runs out of work, and a later call
    // would otherwise return at once.
    d.io.restart();
    d.ws = std::make_unique<Ws>(d.io);
    d.watchdog = std::make_unique<asio::steady_timer>(d.io);
    std::optional<std::string> result = "connection attempt did not finish";
    asio::co_spawn(d.io, d.handshake(), [&](std::exception_ptr failure, std::optional<std::string> outcome) {
        d.watchdog->cancel();  // or it would hold io.run() until it expires
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                result = e.what();
            }
        } else {
            result = std::move(outcome);
        }
    });
    d.io.run();
    // A handshake that finished after close() was requested is still reported as a failure.
    if (d.closed && !result) result = "closed";
    // On failure the socket and watchdog are dropped; on success they stay for run(), which needs
    // d.ws.
    if (result) d.watchdog.reset();
    if (result) d.ws.reset();
    return result;
}

void SocketIoClient::run() {
    Impl& d = *impl_;
    if (d.ws && !d.closed) {
        d.io.restart();
        d.wake = std::make_unique<asio::steady_timer>(d.io);
        asio::co_spawn(d.io, d.reader(), [](std::exception_ptr) {});
        asio::co_spawn(d.io, d.writer(), [](std::exception_ptr) {});
        d.io.run();
    }
    close();
    d.ws.reset();
}

bool SocketIoClient::emit(std::string_view name, std::string_view data_json) {
    Impl& d = *impl_;
    if (d.closed) return false;
    // The frame is a Socket.IO event packet: '42' then a JSON array of the quoted name and
    // data_json. data_json is inserted verbatim and must already be JSON; for example,
    // emit("logs", "{}") queues 42["logs",{}].
    std::string frame = "42[";
    frame += nlohmann::json(std::string(name)).dump();
    frame += ',';
    frame += data_json;
    frame += ']';
    std::lock_guard lock(d.mutex);
    // Checked again under the lock: close() empties the queue after setting the flag.
    if (d.closed) return false;
    // A full outbox drops its oldest frame, so emit never waits for the writer and the newest
    // frames are kept.
    if (d.outbox.size() >= d.options.queue_capacity) {
        d.outbox.pop_front();
        ++d.dropped;
    }
    d.outbox.push_back(std::move(frame));
    d.wake_writer();
    return true;
}

void SocketIoClient::close() {
    Impl& d = *impl_;
    // Only the first call posts the shutdown; frames still queued are counted as dropped on every
    // call.
    bool was_closed = d.closed.exchange(true);
    {
        std::lock_guard lock(d.mutex);
        d.dropped += d.outbox.size();
        d.outbox.clear();
    }
    // The socket belongs to the io thread: shut it there, which ends a pending attempt
    // or session at once.
    if (!was_closed) asio::post(d.io, [&d] { d.shut_socket(); });
}

bool SocketIoClient::closed() const { return impl_->closed; }

std::size_t SocketIoClient::queued() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->outbox.size();
}

std::size_t SocketIoClient::dropped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dropped;
}

}  // namespace kelvan::logging
