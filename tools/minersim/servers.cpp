/*
 * Runs the two network channels of one simulated miner as coroutines. An accept loop per acceptor
 * spawns one detached session per connection. The RPC session reads a single JSON request, answers
 * it and half-closes the socket. The web session parses HTTP requests in a keep-alive loop. Both
 * hand the request text to the SimMiner (rpc_reply or web) and then alter the delivery according
 * to that channel's FaultMode: hold the socket without answering, send junk, cut the reply short,
 * stream an oversized body, or delay. The only state the sessions share is the SimMiner reference,
 * and its silent() flag is checked before a request is read.
 */
#include "servers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kelvan::minersim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Each awaited operation yields an (error_code, result) tuple instead of throwing, so every loop
// below checks ec itself and an I/O failure just ends that coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Caps the raw RPC read loop and the HTTP body limit; the web flat_buffer gets 16 KiB more on top
// for the request line and headers.
constexpr std::size_t MAX_REQUEST = 64 * 1024;
constexpr auto HOLD_LIMIT = std::chrono::seconds(120);   // a silent miner drops idle peers after this
// 3 MiB, i.e. 3145728 bytes of filler for the huge fault.
constexpr std::size_t HUGE_BYTES = 3 * 1024 * 1024;

// The timer's error is swallowed by use_tuple, so a cancelled pause simply returns early.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

// Accepts the peer's bytes and never answers: what a hung or rebooting miner looks like.
asio::awaitable<void> hold(beast::tcp_stream& stream) {
    // The deadline bounds the hold: once the 120 s expire the pending read fails, the loop exits
    // and the connection is dropped.
    stream.expires_after(HOLD_LIMIT);
    std::array<char, 4096> sink{};
    for (;;) {
        // Bytes are read into a scratch buffer and discarded until the peer closes or the deadline
        // fires.
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
    }
}

// Streams `total` bytes of a never-ending JSON array after `prefix`.
asio::awaitable<void> write_huge(beast::tcp_stream& stream, std::string prefix) {
    co_await asio::async_write(stream, asio::buffer(prefix), use_tuple);
    // Each filler object is 22 bytes, so 745 copies make a 16390-byte chunk; since every copy ends
    // in a comma, the array is never closed.
    const std::string chunk = [] {
        std::string c;
        while (c.size() < 16384) c += "{\"filler\":1234567890},";
        return c;
    }();
    // Counts whole chunks: 191 chunks reach 3130490 bytes, still below HUGE_BYTES, so a 192nd is
    // sent for 3146880 bytes in total.
    for (std::size_t sent = 0; sent < HUGE_BYTES; sent += chunk.size()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), use_tuple);
        if (ec) co_return;
    }
}

// One request per connection; after the reply the send side is shut down, so the client sees EOF
// as the end of the answer.
asio::awaitable<void> rpc_session(tcp::socket socket, SimMiner& miner) {
    beast::tcp_stream stream(std::move(socket));
    const auto& entry = miner.entry();
    if (miner.silent() || entry.rpc_fault == FaultMode::silent) {
        co_await hold(stream);
        co_return;
    }
    // A single 10 s deadline covers the whole read phase, not each read.
    stream.expires_after(std::chrono::seconds(10));
    std::string request;
    std::array<char, 4096> buf{};
    // Clients send one JSON object and then wait, so read until it is complete.
    while (request.size() < MAX_REQUEST) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), use_tuple);
        request.append(buf.data(), n);
        if (ec) break;
        // Text not starting with '{' is the plain-text command form, which has no closing brace to
        // wait for, so the first read is taken as the whole request.
        if (!request.empty() && request.front() != '{') break;
        // The accumulated text is validated as a whole, e.g. {"command":"su keeps reading while
        // {"command":"summary"} ends the loop.
        if (nlohmann::json::accept(request)) break;
    }
    // Clears the read deadline so the slow fault's pause and the reply write are not cut off by
    // it.
    stream.expires_never();
    // The peer closed or timed out before sending anything, so there is nothing to answer.
    if (request.empty()) co_return;
    std::string reply = miner.rpc_reply(request);
    switch (entry.rpc_fault) {
        case FaultMode::garbage: {
            // Non-UTF-8 bytes on purpose: a parser must refuse them, not crash.
            static constexpr char junk[] = "\x01\x02 this is not json ~~~ \xff\xfe";
            reply.assign(junk, sizeof junk - 1);
            break;
        }
        // Keeps the first half, e.g. a 400-byte reply goes out as 200 bytes, which also drops the
        // trailing NUL added when rpc_nul is set.
        case FaultMode::truncated: reply.resize(reply.size() / 2); break;
        case FaultMode::huge:
            // The prefix opens a SUMMARY array that the filler never closes; the reply from
            // rpc_reply is not used and no shutdown is sent before the stream is destroyed.
            co_await write_huge(stream, "{\"STATUS\":[{\"STATUS\":\"S\"}],\"SUMMARY\":[");
            co_return;
        // The slow fault only delays; the normal reply follows.
        case FaultMode::slow: co_await pause(std::chrono::milliseconds(entry.slow_ms)); break;
        default: break;
    }
    co_await asio::async_write(stream, asio::buffer(reply), use_tuple);
    boost::system::error_code ignored;
    // Half-closes so the client reads EOF; the error is ignored because the peer may already be
    // gone.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// The silent check sits inside the loop, so a reboot triggered by one request silences the next
// request on the same keep-alive connection.
asio::awaitable<void> web_session(tcp::socket socket, SimMiner& miner) {
    beast::tcp_stream stream(std::move(socket));
    const auto& entry = miner.entry();
    // The buffer outlives each iteration, so bytes read past one request are kept for parsing the
    // next.
    beast::flat_buffer buffer(MAX_REQUEST + 16384);
    for (;;) {
        if (miner.silent() || entry.web_fault == FaultMode::silent) {
            co_await hold(stream);
            co_return;
        }
        stream.expires_after(std::chrono::seconds(30));
        // A new parser per request, since a parser handles one message; a body over the limit
        // fails the read and ends the session.
        http::request_parser<http::string_body> parser;
        parser.body_limit(MAX_REQUEST);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return;
        auto req = parser.release();
        // No deadline while the miner builds the response or the slow pause runs; it is re-armed
        // just before the write.
        stream.expires_never();
        switch (entry.web_fault) {
            case FaultMode::garbage: {
                static const std::string junk = "\x01\x02 not http at all\r\n\r\n~~~";
                co_await asio::async_write(stream, asio::buffer(junk), use_tuple);
                co_return;
            }
            case FaultMode::truncated: {
                // The header promises 1000 bytes but only a short fragment follows, so the client
                // is left waiting for the rest of the body.
                static const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"minertype\":\"Antm";
                co_await asio::async_write(stream, asio::buffer(part), use_tuple);
                co_return;
            }
            case FaultMode::huge:
                co_await write_huge(stream, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(HUGE_BYTES + 64) +
                                                "\r\nConnection: close\r\n\r\n[");
                co_return;
            case FaultMode::slow: co_await pause(std::chrono::milliseconds(entry.slow_ms)); break;
            default: break;
        }
        HttpIn in;
        in.method = std::string(req.method_string());
        in.target = std::string(req.target());
        in.body = req.body();
        in.authorization = std::string(req[http::field::authorization]);
        HttpOut out = miner.web(in);
        // The numeric status from HttpOut is cast directly to beast's enum; 11 selects HTTP/1.1.
        http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
        res.set(http::field::server, "lighttpd/1.4.sim");
        // Applied after the server field, and set replaces a field of the same name, so a
        // handler's headers win.
        for (auto& [k, v] : out.headers) res.set(k, v);
        res.body() = std::move(out.body);
        // Echoes the client's keep-alive choice; prepare_payload then sets Content-Length from the
        // body.
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        stream.expires_after(std::chrono::seconds(30));
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        // The loop ends after a failed write or when keep-alive is off, and the send side is then
        // half-closed.
        if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Shared by both channels; the session function pointer selects the protocol.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, SimMiner& miner,
                                  asio::awaitable<void> (*session)(tcp::socket, SimMiner&)) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // operation_aborted means the acceptor was closed or cancelled, which is the only way this
        // loop stops.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: back off instead of spinning.
            co_await pause(std::chrono::milliseconds(50));
            continue;
        }
        // Sessions end on their own (bounded by timers); a failing one must not stop the miner.
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), miner), asio::detached);
    }
}

}  // namespace

asio::awaitable<void> serve_rpc(tcp::acceptor acceptor, SimMiner& miner) {
    // The acceptor is moved into the loop, so the coroutine owns it for as long as it runs.
    co_await accept_loop(std::move(acceptor), miner, &rpc_session);
}

asio::awaitable<void> serve_web(tcp::acceptor acceptor, SimMiner& miner) {
    co_await accept_loop(std::move(acceptor), miner, &web_session);
}

}  // namespace kelvan::minersim
