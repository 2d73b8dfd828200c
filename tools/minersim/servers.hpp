#pragma once
// The listeners of one simulated miner: the CGMiner API (one request per connection) and
// the HTTP interface. Both run as coroutines on the caller's io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sim_miner.hpp"

namespace kelvan::minersim {

boost::asio::awaitable<void> serve_rpc(boost::asio::ip::tcp::acceptor acceptor, SimMiner& miner);
boost::asio::awaitable<void> serve_web(boost::asio::ip::tcp::acceptor acceptor, SimMiner& miner);

}  // namespace kelvan::minersim
