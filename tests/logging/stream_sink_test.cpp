/*
 * Tests StreamSink, which queues each formatted line and has a connector thread connect to the
 * socket.io server, retrying at retry_interval up to max_attempts times. While there is no
 * connection, lines wait in a queue limited to queue_capacity. On connecting, the connector sends
 * the backlog in order. Once it gives up, queued and later lines are counted as dropped. The tests
 * read connected, failed_attempts, given_up, queued, dropped and connector_done to check each
 * state, and stop must end the connector even while it is sleeping or connected.
 */
#include "logging/stream_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "logging_test_support.hpp"

namespace kelvan::logging {
namespace {

using namespace std::chrono_literals;

// Settings for quick tests: a retry every 50 ms, giving up after max_attempts failed connects, and
// at most 2 s for each connect.
StreamOptions fast_options(unsigned short port, std::optional<std::string> token, int max_attempts) {
    StreamOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port);
    o.token = std::move(token);
    o.retry_interval = 50ms;
    o.max_attempts = max_attempts;
    o.connect_timeout = 2s;
    return o;
}

std::shared_ptr<spdlog::logger> logger_with(const std::shared_ptr<StreamSink>& sink) {
    auto logger = std::make_shared<spdlog::logger>("stream", sink);
    logger->set_level(spdlog::level::debug);
    return logger;
}

TEST(StreamSink, LinesLoggedBeforeTheServerArriveInOrderOnFirstConnection) {
    test::SioServer server(test::free_port(), "token-1");
    auto sink = std::make_shared<StreamSink>(fast_options(server.port(), "token-1", 400));
    auto logger = logger_with(sink);
    for (int i = 0; i < 30; ++i) logger->debug("строка {}", i);
    // The 30 lines are queued while nothing listens. One failed attempt shows the sink tried
    // before the server existed.
    ASSERT_TRUE(test::eventually([&] { return sink->failed_attempts() >= 1; }));
    EXPECT_FALSE(sink->connected());

    // With 400 attempts at 50 ms the connector keeps retrying for about 20 s, long enough to reach
    // the server once it starts.
    server.start();
    ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 30; }))
        << server.messages().size() << " of 30";
    EXPECT_TRUE(sink->connected());
    logger->info("после подключения");
    ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 31; }));

    auto messages = server.messages();
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(messages[i].ends_with("] [DEBUG] [MainProcess]: строка " + std::to_string(i))) << messages[i];
    EXPECT_TRUE(messages[30].ends_with("] [INFO] [MainProcess]: после подключения"));
    EXPECT_EQ(messages[0].front(), '[');
    EXPECT_EQ(messages[0].find('\x1b'), std::string::npos);
    // One connection only: the backlog and the later line share the same session.
    EXPECT_EQ(server.count("connect"), 1);
    EXPECT_EQ(sink->dropped(), 0u);
}

TEST(StreamSink, WithoutServerMakesExactlyMaxAttemptsThenDropsLines) {
    unsigned short port = test::free_port();  // nothing listens: every attempt is refused
    auto sink = std::make_shared<StreamSink>(fast_options(port, "token-1", 3));
    auto logger = logger_with(sink);
    logger->info("до отказа");
    ASSERT_TRUE(test::eventually([&] { return sink->connector_done(); }));
    EXPECT_EQ(sink->failed_attempts(), 3);
    EXPECT_TRUE(sink->given_up());
    EXPECT_FALSE(sink->connected());
    // When the connector gives up, the queued backlog is discarded into the drop count, so the one
    // earlier line makes dropped 1.
    EXPECT_EQ(sink->queued(), 0u) << "nothing will ever send the backlog";

    std::size_t dropped_before = sink->dropped();
    EXPECT_EQ(dropped_before, 1u);
    for (int i = 0; i < 5; ++i) logger->info("после отказа {}", i);
    EXPECT_EQ(sink->queued(), 0u);
    // Each line logged after giving up is dropped at once instead of queued.
    EXPECT_EQ(sink->dropped(), dropped_before + 5);
}

TEST(StreamSink, BacklogIsBoundedDroppingTheOldest) {
    test::SioServer server(test::free_port(), "token-1");
    auto options = fast_options(server.port(), "token-1", 1000);
    options.queue_capacity = 10;
    auto sink = std::make_shared<StreamSink>(options);
    auto logger = logger_with(sink);
    for (int i = 0; i < 25; ++i) logger->info("строка {}", i);
    EXPECT_EQ(sink->queued(), 10u);
    EXPECT_EQ(sink->dropped(), 15u);

    server.start();
    ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 10; }));
    auto messages = server.messages();
    EXPECT_TRUE(messages.front().ends_with("строка 15"));
    EXPECT_TRUE(messages.back().ends_with("строка 24"));
}

TEST(StreamSink, OversizedLineIsDroppedWithoutLosingTheConnection) {
    test::SioServer server(test::free_port(), "token-1");
    server.start();
    auto sink = std::make_shared<StreamSink>(fast_options(server.port(), "token-1", 5));
    auto logger = logger_with(sink);
    ASSERT_TRUE(test::eventually([&] { return sink->connected(); }));
    logger->debug(std::string(1'100'000, 'x'));  // above the server's default maxPayload of 1 MB
    logger->info("следующая строка");
    ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 1; })) << server.dump().substr(0, 2000);
    EXPECT_TRUE(server.messages()[0].ends_with("следующая строка"));
    // The oversized line counts as dropped, and the session stays open for the next line.
    EXPECT_EQ(sink->dropped(), 1u);
}

TEST(StreamSink, WrongTokenIsRefusedAndCountsAsFailedAttempt) {
    test::SioServer server(test::free_port(), "right-token");
    server.start();
    auto sink = std::make_shared<StreamSink>(fast_options(server.port(), "wrong-token", 3));
    auto logger = logger_with(sink);
    logger->info("не дойдёт");
    ASSERT_TRUE(test::eventually([&] { return sink->connector_done(); }));
    EXPECT_EQ(sink->failed_attempts(), 3);
    EXPECT_TRUE(sink->given_up());
    // Each of the three attempts reaches the server and is refused there, so each one counts as a
    // failed attempt.
    EXPECT_EQ(server.count("refused"), 3);
    EXPECT_EQ(server.count("connect"), 0);
    EXPECT_TRUE(server.messages().empty());
}

TEST(StreamSink, StopEndsARunningConnectorAndAConnectedSession) {
    // Retrying against nothing, with long pauses: stop must not wait them out.
    auto waiting = std::make_shared<StreamSink>(fast_options(test::free_port(), "t", 1000));
    StreamOptions slow = fast_options(test::free_port(), "t", 1000);
    // An hour between attempts puts this sink in its pause after the first failure when stop is
    // called.
    slow.retry_interval = std::chrono::hours(1);
    auto sleeping = std::make_shared<StreamSink>(slow);
    ASSERT_TRUE(test::eventually([&] { return sleeping->failed_attempts() == 1; }));

    test::SioServer server(test::free_port(), "t");
    server.start();
    auto connected = std::make_shared<StreamSink>(fast_options(server.port(), "t", 5));
    ASSERT_TRUE(test::eventually([&] { return connected->connected(); }));

    for (auto* sink : {waiting.get(), sleeping.get(), connected.get()}) {
        sink->stop();
        // stop returns only after the connector has ended.
        EXPECT_TRUE(sink->connector_done());
        sink->stop();  // idempotent
    }
    auto logger = logger_with(connected);
    logger->info("после остановки");
    // A stopped sink no longer queues anything.
    EXPECT_EQ(connected->queued(), 0u);
}

}  // namespace
}  // namespace kelvan::logging
