#include "miner_client/pinger.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvan::miner_client {
namespace {

namespace asio = boost::asio;
using asio::ip::icmp;
using Socket = icmp::socket;

constexpr std::uint8_t ECHO_REPLY = 0;
constexpr std::uint8_t ECHO_REQUEST = 8;
constexpr std::size_t HEADER_SIZE = 8;
constexpr std::size_t PAYLOAD_SIZE = 56;  // the customary size; the first 8 bytes carry the token
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;  // room for a burst of replies to hundreds of pings

// Linux raw ICMP socket option (linux/icmp.h, which clashes with <net/if.h> pulled in by Asio):
// a bit mask of ICMP types the kernel must not deliver to this socket.
constexpr int ICMP_FILTER_OPTION = 1;
struct IcmpFilter {
    std::uint32_t data;
};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t checksum(const unsigned char* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2) sum += std::uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
std::uint64_t get64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
    std::ostringstream out;
    out << std::chrono::duration<double>(d).count() << " s";
    return out.str();
}

struct Waiter {
    Waiter(const asio::any_io_executor& ex, asio::ip::address_v4 target, std::uint64_t token)
        : target(target), token(token), timer(ex) {}
    asio::ip::address_v4 target;
    std::uint64_t token;
    asio::steady_timer timer;  // expires at the time limit; cancelled when the reply arrives
    bool replied = false;
};

}  // namespace

struct IcmpPinger::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(asio::any_io_executor ex) : executor(std::move(ex)) {
        std::random_device rd;
        identifier = static_cast<std::uint16_t>(rd());
        next_sequence = static_cast<std::uint16_t>(rd());
        token_base = (std::uint64_t(rd()) << 32) ^ rd();
    }

    // Opens the shared socket when no ping holds it yet and starts its reader.
    std::optional<PingResult> ensure_socket() {
        if (socket) return std::nullopt;
        auto s = std::make_shared<Socket>(executor);
        boost::system::error_code ec;
        s->open(icmp::v4(), ec);
        if (ec) {
            if (ec.value() == EPERM || ec.value() == EACCES)
                return PingResult{PingStatus::permission_denied, "no permission to open a raw ICMP socket: " + ec.message()};
            return PingResult{PingStatus::error, "cannot open a raw ICMP socket: " + ec.message()};
        }
        const int fd = s->native_handle();
        // Only echo replies are of interest; the kernel filters the rest (our own requests on
        // loopback, unreachables, ...) before they take buffer space.
        const IcmpFilter filter{~(1U << ECHO_REPLY)};
        ::setsockopt(fd, SOL_RAW, ICMP_FILTER_OPTION, &filter, sizeof filter);
        // A big buffer keeps replies of a large burst from being dropped before the reader runs;
        // the forced form needs privileges the raw socket already required.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER_BYTES, sizeof RECEIVE_BUFFER_BYTES);
        socket = s;
        asio::co_spawn(executor, read_replies(shared_from_this(), s), asio::detached);
        return std::nullopt;
    }

    void close_socket() {
        if (!socket) return;
        boost::system::error_code ignored;
        socket->close(ignored);
        socket.reset();
    }

    // A free sequence number, or nullopt when all 65536 are in flight.
    std::optional<std::uint16_t> take_sequence() {
        for (std::uint32_t tries = 0; tries < 0x10000; ++tries) {
            std::uint16_t seq = next_sequence++;
            if (!waiters.contains(seq)) return seq;
        }
        return std::nullopt;
    }

    // The one reader of a socket: runs until that socket is closed.
    static asio::awaitable<void> read_replies(std::shared_ptr<Impl> self, std::shared_ptr<Socket> s) {
        std::array<unsigned char, 2048> buf;
        icmp::endpoint sender;
        for (;;) {
            auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), sender, use_tuple);
            if (!s->is_open()) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) continue;
                // A broken socket: drop it so the next ping opens a fresh one; pings waiting on
                // this one end by their time limits.
                if (self->socket == s) self->close_socket();
                co_return;
            }
            self->dispatch(buf.data(), n, sender.address());
        }
    }

    void dispatch(const unsigned char* data, std::size_t n, const asio::ip::address& from) {
        if (n < 20 || (data[0] >> 4) != 4) return;
        const std::size_t ihl = std::size_t(data[0] & 0x0f) * 4;
        if (ihl < 20 || n < ihl + HEADER_SIZE + 8) return;
        const unsigned char* msg = data + ihl;
        const std::size_t size = n - ihl;
        if (msg[0] != ECHO_REPLY || msg[1] != 0) return;
        if (checksum(msg, size) != 0) return;
        if (get16(msg + 4) != identifier) return;
        auto it = waiters.find(get16(msg + 6));
        if (it == waiters.end()) return;
        Waiter& w = *it->second;
        if (get64(msg + HEADER_SIZE) != w.token || !from.is_v4() || from.to_v4() != w.target) return;
        w.replied = true;
        w.timer.cancel();
    }

    asio::any_io_executor executor;
    std::shared_ptr<Socket> socket;  // open while at least one ping is in flight
    std::unordered_map<std::uint16_t, Waiter*> waiters;  // by sequence number; owned by the pings
    std::uint16_t identifier = 0;
    std::uint16_t next_sequence = 0;
    std::uint64_t token_base = 0;
    std::uint64_t token_counter = 0;
};

IcmpPinger::IcmpPinger(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

IcmpPinger::~IcmpPinger() {
    // Pings in flight keep the state alive; closing the socket ends their reader.
    impl_->close_socket();
}

asio::awaitable<PingResult> IcmpPinger::ping(std::string ip, std::chrono::steady_clock::duration timeout) {
    std::shared_ptr<Impl> impl = impl_;
    boost::system::error_code ec;
    const auto target = asio::ip::make_address_v4(ip, ec);
    if (ec) co_return PingResult{PingStatus::error, "not an IPv4 address: \"" + ip + "\""};

    if (auto failure = impl->ensure_socket()) co_return *failure;
    const auto sequence = impl->take_sequence();
    if (!sequence) co_return PingResult{PingStatus::error, "too many pings in flight"};

    Waiter waiter(impl->executor, target, impl->token_base ^ ++impl->token_counter);
    waiter.timer.expires_after(timeout);
    impl->waiters.emplace(*sequence, &waiter);
    // The socket stays open exactly as long as some ping waits on it.
    struct Deregister {
        Impl& impl;
        std::uint16_t sequence;
        ~Deregister() {
            impl.waiters.erase(sequence);
            if (impl.waiters.empty()) impl.close_socket();
        }
    } deregister{*impl, *sequence};

    std::array<unsigned char, HEADER_SIZE + PAYLOAD_SIZE> packet{};
    packet[0] = ECHO_REQUEST;
    put16(packet.data() + 4, impl->identifier);
    put16(packet.data() + 6, *sequence);
    put64(packet.data() + HEADER_SIZE, waiter.token);
    for (std::size_t i = HEADER_SIZE + 8; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i);
    put16(packet.data() + 2, checksum(packet.data(), packet.size()));

    std::shared_ptr<Socket> socket = impl->socket;
    auto [send_ec, sent] = co_await socket->async_send_to(asio::buffer(packet), icmp::endpoint(target, 0), use_tuple);
    (void)sent;
    if (send_ec) co_return PingResult{PingStatus::error, "echo request to " + ip + " not sent: " + send_ec.message()};

    auto [wait_ec] = co_await waiter.timer.async_wait(use_tuple);
    if (waiter.replied) co_return PingResult{PingStatus::reply, {}};
    if (!wait_ec) co_return PingResult{PingStatus::timeout, "no echo reply from " + ip + " within " + seconds_text(timeout)};
    // The timer was cancelled without a reply: the awaiting coroutine itself was cancelled.
    throw boost::system::system_error(wait_ec);
}

}  // namespace kelvan::miner_client
