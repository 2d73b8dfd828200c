#include "miner_client/pinger.hpp"

#include <string>
#include <vector>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "miners/nft_silence.hpp"
#include "miners/run_awaitable.hpp"

namespace kelvan::miner_client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Pings every address at once on one pinger; results in the order of the addresses.
std::vector<PingResult> ping_all(asio::io_context& io, IcmpPinger& pinger, const std::vector<std::string>& ips,
                                 std::chrono::milliseconds timeout) {
    // Results are preallocated and each coroutine writes only its own index, so order follows ips
    // whatever order the replies arrive in.
    std::vector<PingResult> results(ips.size());
    for (std::size_t i = 0; i < ips.size(); ++i) {
        asio::co_spawn(
            io, [&, i]() -> asio::awaitable<void> { results[i] = co_await pinger.ping(ips[i], timeout); },
            asio::detached);
    }
    io.run();
    // restart lets the same io_context run a later burst, as the second ping_all in the 200-ping
    // test needs.
    io.restart();
    return results;
}

PingResult ping_one(const std::string& ip, std::chrono::milliseconds timeout) {
    asio::io_context io;
    IcmpPinger pinger(io.get_executor());
    return test::run_on<PingResult>(io, [&] { return pinger.ping(ip, timeout); });
}

TEST(IcmpPinger, LoopbackAnswers) {
    const auto result = ping_one("127.0.0.1", 2s);
    EXPECT_EQ(result.status, PingStatus::reply) << result.error;
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.error.empty());
}

TEST(IcmpPinger, SilencedRangeTimesOut) {
    test::NftSilence silence("127.0.6.0/24");
    const auto result = ping_one("127.0.6.9", 300ms);
    EXPECT_EQ(result.status, PingStatus::timeout);
    EXPECT_NE(result.error.find("127.0.6.9"), std::string::npos) << result.error;
}

TEST(IcmpPinger, NotAnAddressIsAnError) {
    // None of these is a dotted IPv4 address (empty, three parts, a host name, a CIDR, IPv6), so
    // each must give error status with a text, not a timeout.
    for (const char* bad : {"", "127.0.0", "miner.local", "127.0.0.1/24", "::1"}) {
        const auto result = ping_one(bad, 300ms);
        EXPECT_EQ(result.status, PingStatus::error) << bad;
        EXPECT_FALSE(result.error.empty());
    }
}

TEST(IcmpPinger, TwoHundredConcurrentPingsAreAllMatched) {
    asio::io_context io;
    IcmpPinger pinger(io.get_executor());
    std::vector<std::string> ips;
    for (int host = 1; host <= 200; ++host) ips.push_back("127.0.7." + std::to_string(host));
    const auto results = ping_all(io, pinger, ips, 3000ms);
    for (std::size_t i = 0; i < ips.size(); ++i) EXPECT_TRUE(results[i].ok()) << ips[i] << ": " << results[i].error;

    // The socket is closed when idle and reopened by the next burst.
    const auto again = ping_all(io, pinger, {"127.0.7.1", "127.0.7.2"}, 3000ms);
    EXPECT_TRUE(again[0].ok());
    EXPECT_TRUE(again[1].ok());
}

TEST(IcmpPinger, SilentAndAnsweringTargetsInOneBurstKeepTheirOwnOutcome) {
    test::NftSilence silence("127.0.6.0/24");
    asio::io_context io;
    IcmpPinger pinger(io.get_executor());
    std::vector<std::string> ips;
    for (int host = 1; host <= 20; ++host) {
        ips.push_back("127.0.6." + std::to_string(host));
        ips.push_back("127.0.8." + std::to_string(host));
    }
    const auto results = ping_all(io, pinger, ips, 700ms);
    for (std::size_t i = 0; i < ips.size(); ++i) {
        // Addresses alternate 127.0.6.n, silenced and bound to time out, with 127.0.8.n, which
        // must reply within the same 700 ms burst.
        const bool silent = ips[i].rfind("127.0.6.", 0) == 0;
        EXPECT_EQ(results[i].status, silent ? PingStatus::timeout : PingStatus::reply) << ips[i];
    }
}

TEST(IcmpPinger, TwoPingersOnOneLoopDoNotStealEachOthersReplies) {
    asio::io_context io;
    IcmpPinger first(io.get_executor());
    IcmpPinger second(io.get_executor());
    std::vector<PingResult> results(20);
    for (std::size_t i = 0; i < results.size(); ++i) {
        IcmpPinger& pinger = i % 2 ? second : first;
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                results[i] = co_await pinger.ping("127.0.9." + std::to_string(i / 2 + 1), 3000ms);
            },
            asio::detached);
    }
    io.run();
    for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error;
}

TEST(IcmpPinger, WithoutPrivilegeThePermissionFailureIsReported) {
    // Drop root in a child, so the test process keeps its rights.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const auto result = ping_one("127.0.0.1", 500ms);
        // Success needs both the permission_denied status and an error text naming permission.
        const bool named = result.error.find("permission") != std::string::npos;
        ::_exit(result.status == PingStatus::permission_denied && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvan::miner_client
