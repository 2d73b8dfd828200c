#pragma once
// ICMP echo ("ping") for many concurrent targets over one raw socket.
//
// DESIGN
// A raw ICMP socket sees every echo reply that reaches the host, so all pings of one
// pinger share a single socket and a single reader coroutine that hands each reply to the
// waiting ping whose identifier, sequence number, payload token and source address match.
// The identifier is drawn at random per pinger, the sequence number per ping, so replies to
// other processes (or to another pinger) are never taken for ours. The socket is opened by
// the first ping and closed when the last ping in flight ends, so an idle pinger holds no
// descriptor and stale replies never pile up in the socket's buffer.
//
// Contract:
// - Construct one pinger per process (or per event loop) and share it; every ping must be
//   awaited on one thread (the thread of the event loop that runs the pinger's executor).
// - `ping` never throws for an ordinary outcome: the result says reply, time-out,
//   permission refused (the process may not open raw sockets) or another failure with its
//   text. Only cancellation of the awaiting coroutine and std::bad_alloc are thrown.
// - The pinger may be destroyed while pings are in flight; they end with a failure.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kelvan::miner_client {

enum class PingStatus {
    reply,              // an echo reply came back in time
    timeout,            // no reply within the time limit
    permission_denied,  // the operating system refused to open a raw ICMP socket
    error,              // anything else (bad address, send failure, ...)
};

struct PingResult {
    PingStatus status = PingStatus::error;
    std::string error;  // why it failed; empty for a reply

    bool ok() const { return status == PingStatus::reply; }
};

class IcmpPinger {
public:
    explicit IcmpPinger(boost::asio::any_io_executor executor);
    ~IcmpPinger();
    IcmpPinger(const IcmpPinger&) = delete;
    IcmpPinger& operator=(const IcmpPinger&) = delete;

    // Sends one echo request to `ip` (dotted IPv4) and waits at most `timeout` for its reply.
    boost::asio::awaitable<PingResult> ping(std::string ip, std::chrono::steady_clock::duration timeout);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvan::miner_client
