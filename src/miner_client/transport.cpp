/*
 * Carries one request per TCP connection to a miner, either as a raw CGMiner API exchange or as an
 * HTTP/1.1 request. One absolute deadline is set on the stream before connecting, so connect, send
 * and receive all share it. rpc_command builds on rpc_exchange and adds JSON parsing and the
 * STATUS check, while http_exchange drives Beast's response parser directly. Both transports share
 * address parsing and the error mapping in fail_io, so they report timeouts, refusals and
 * cancellation alike, and both fail with a protocol error once a reply grows past max_bytes.
 */
#include "miner_client/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "miner_client/miner_client.hpp"
#include "miner_client/parsers.hpp"

namespace kelvan::miner_client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string where(const std::string& ip, std::uint16_t port) { return ip + ":" + std::to_string(port); }

tcp::endpoint endpoint_of(const std::string& ip, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    // Only dotted IPv4 text is accepted; a host name or an IPv6 address fails here, before any
    // connection is tried, as ErrorKind::invalid.
    if (ec) throw MinerError(ErrorKind::invalid, "not an IPv4 address: \"" + ip + "\"");
    return {addr, port};
}

[[noreturn]] void fail_io(const boost::system::error_code& ec, const std::string& at, const char* stage) {
    // beast::error::timeout is what tcp_stream reports once the deadline set by expires_at has
    // passed; the socket-level timed_out is treated the same way.
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
        throw MinerError(ErrorKind::timeout, "miner " + at + ": no answer within the time limit (" + stage + ")");
    }
    // Cancellation is rethrown as a plain system_error so callers can tell it apart from a miner
    // failure; every other error counts as refused and is tagged with the stage.
    if (ec == asio::error::operation_aborted) {
        throw boost::system::system_error(ec);  // the caller cancelled; not a miner failure
    }
    throw MinerError(ErrorKind::refused, "miner " + at + ": " + stage + " failed: " + ec.message());
}

}  // namespace

asio::awaitable<std::string> rpc_exchange(const std::string& ip, std::uint16_t port, std::string_view request,
                                          Deadline deadline, std::size_t max_bytes) {
    const auto ep = endpoint_of(ip, port);
    const std::string at = where(ip, port);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    if (auto [ec] = co_await stream.async_connect(ep, use_tuple); ec) fail_io(ec, at, "connect");
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request.data(), request.size()), use_tuple); ec) {
        fail_io(ec, at, "send");
    }
    std::string reply;
    std::array<char, 16384> chunk{};
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        // The n bytes are appended before ec is examined, because the last read may deliver data
        // together with eof.
        reply.append(chunk.data(), n);
        // The cap is checked after each chunk: with max_bytes 1000, a 1000-byte reply passes, but
        // a 1001-byte one fails even if eof would have followed.
        if (reply.size() > max_bytes) {
            throw MinerError(ErrorKind::protocol,
                             "miner " + at + ": reply larger than " + std::to_string(max_bytes) + " bytes");
        }
        // The CGMiner API ends its reply by closing the connection, so eof is the normal way out
        // of this loop.
        if (ec == asio::error::eof) break;
        // A peer that resets after sending its whole reply still answered.
        if (ec == asio::error::connection_reset && !reply.empty()) break;
        if (ec) fail_io(ec, at, "receive");
    }
    co_return reply;
}

asio::awaitable<json> rpc_command(const std::string& ip, std::uint16_t port, const std::string& command,
                                  Deadline deadline, std::size_t max_bytes, bool check_status) {
    json req = {{"command", command}};
    const std::string raw = co_await rpc_exchange(ip, port, req.dump(), deadline, max_bytes);
    const std::string at = where(ip, port);
    // An empty reply after a clean close is a protocol error, not an empty JSON value.
    if (raw.empty()) throw MinerError(ErrorKind::protocol, "miner " + at + ": empty reply to \"" + command + "\"");
    auto j = parse_rpc_json(raw);
    if (!j) {
        throw MinerError(ErrorKind::protocol, "miner " + at + ": reply to \"" + command + "\" is not valid JSON (" +
                                                  std::to_string(raw.size()) + " bytes)");
    }
    if (check_status) {
        auto st = rpc_status(*j);
        // A missing STATUS letter, or any letter other than E or F, lets the reply through.
        if (st && (*st == "E" || *st == "F")) {
            const std::string msg = rpc_message(*j);
            // Only these two texts in Msg turn a failed command into unsupported. When Msg is
            // empty, the error text shows the bare status letter instead.
            const bool refused = msg.find("Access denied") != std::string::npos ||
                                 msg.find("Invalid command") != std::string::npos;
            throw MinerError(refused ? ErrorKind::unsupported : ErrorKind::protocol,
                             "miner " + at + ": \"" + command + "\" failed: " + (msg.empty() ? *st : msg));
        }
    }
    co_return std::move(*j);
}

asio::awaitable<HttpReply> http_exchange(const std::string& ip, std::uint16_t port, std::string_view method,
                                         std::string_view target, std::string body,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         Deadline deadline, std::size_t max_bytes) {
    const auto ep = endpoint_of(ip, port);
    const std::string at = where(ip, port);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_at(deadline);
    if (auto [ec] = co_await stream.async_connect(ep, use_tuple); ec) fail_io(ec, at, "connect");

    http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
    // Host carries only the IP, without the port.
    req.set(http::field::host, ip);
    req.set(http::field::connection, "close");
    req.set(http::field::user_agent, "kelvan-miner-client");
    // Caller headers are set after the defaults, so a header with the same name replaces Host,
    // Connection or User-Agent.
    for (auto& [k, v] : headers) req.set(k, v);
    // An empty POST still gets Content-Length: 0 from prepare_payload, while a GET without a body
    // is sent with neither Content-Type nor a length.
    if (!body.empty() || req.method() == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        req.prepare_payload();
    }
    if (auto [ec, n] = co_await http::async_write(stream, req, use_tuple); ec) fail_io(ec, at, "send");

    // The buffer's maximum leaves 64 KiB above the body cap, which is room for the 32 KiB header
    // limit set below.
    beast::flat_buffer buffer(max_bytes + 65536);
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_bytes);
    parser.header_limit(32 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow || ec == http::error::header_limit) {
        throw MinerError(ErrorKind::protocol,
                         "miner " + at + std::string(target) + ": reply larger than " + std::to_string(max_bytes) + " bytes");
    }
    // A close or reset before any byte was parsed means the miner never answered, so it is
    // reported as refused. A reset after some bytes falls through to fail_io instead.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        (ec == asio::error::connection_reset && !parser.got_some())) {
        throw MinerError(ErrorKind::refused, "miner " + at + std::string(target) + ": connection closed without a reply");
    }
    if (ec == http::error::partial_message) {
        throw MinerError(ErrorKind::protocol, "miner " + at + std::string(target) + ": truncated reply");
    }
    if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category()) {  // any other parse error
        throw MinerError(ErrorKind::protocol, "miner " + at + std::string(target) + ": malformed HTTP reply: " + ec.message());
    }
    if (ec) fail_io(ec, at + std::string(target), "receive");
    auto res = parser.release();
    HttpReply out;
    // Any HTTP status, such as 401 or 500, is returned as it is for the caller to judge;
    // www_authenticate is empty when the header is absent.
    out.status = res.result_int();
    out.body = std::move(res.body());
    out.www_authenticate = std::string(res[http::field::www_authenticate]);
    co_return out;
}

}  // namespace kelvan::miner_client
