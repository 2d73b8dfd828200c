#pragma once
// The two wire transports of the library, each one request per TCP connection, each bounded
// by an absolute deadline (covering connect, write and read) and a reply-size cap. Every
// failure is thrown as MinerError with the miner's address in the text.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "miner_client/json_util.hpp"

namespace kelvan::miner_client {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Raw CGMiner API exchange: writes `request`, reads until the peer closes.
boost::asio::awaitable<std::string> rpc_exchange(const std::string& ip, std::uint16_t port,
                                                 std::string_view request, Deadline deadline,
                                                 std::size_t max_bytes);

// Sends {"command": command[, "parameter": parameter]} and parses the reply. A reply whose
// STATUS is E/F fails with `protocol` (or `unsupported` for "Access denied"/"Invalid command").
boost::asio::awaitable<json> rpc_command(const std::string& ip, std::uint16_t port, const std::string& command,
                                         Deadline deadline, std::size_t max_bytes, bool check_status = true);

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::string www_authenticate;
};

// One HTTP/1.1 request with "Connection: close".
boost::asio::awaitable<HttpReply> http_exchange(const std::string& ip, std::uint16_t port, std::string_view method,
                                                std::string_view target, std::string body,
                                                std::vector<std::pair<std::string, std::string>> headers,
                                                Deadline deadline, std::size_t max_bytes);

}  // namespace kelvan::miner_client
