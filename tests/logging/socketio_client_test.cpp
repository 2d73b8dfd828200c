/*
 * Tests the socket.io pieces the stream sink is built on. SocketIoTarget::parse turns an http URL
 * into host, port and path, or rejects it. SocketIoClient is used against the node test server:
 * connect is tried first, then run serves the session on its own thread while emit sends events
 * from another thread. close ends run, and after that emit refuses to send.
 */
#include "logging/socketio_client.hpp"

#include <gtest/gtest.h>

#include "logging_test_support.hpp"

namespace kelvan::logging {
namespace {

TEST(SocketIoTarget, ParsesHttpUrls) {
    struct Case {
        const char* url;
        const char* host;
        const char* port;
        const char* path;
    };
    // The port defaults to 80 and the path to /socket.io/. A given path gets a trailing slash, and
    // an IPv6 host loses its brackets.
    const Case cases[] = {
        {"http://localhost", "localhost", "80", "/socket.io/"},
        {"http://localhost:8080", "localhost", "8080", "/socket.io/"},
        {"http://127.0.0.1:3000/", "127.0.0.1", "3000", "/socket.io/"},
        {"http://127.0.0.1:3000/custom", "127.0.0.1", "3000", "/custom/"},
        {"http://[::1]:81", "::1", "81", "/socket.io/"},
    };
    for (const auto& c : cases) {
        auto t = SocketIoTarget::parse(c.url);
        ASSERT_TRUE(t) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->path, c.path) << c.url;
    }
    // Rejected: https, no scheme, no host, an empty port, and a port containing a letter.
    for (const char* bad : {"https://localhost", "localhost:80", "http://", "http://host:", "http://host:8o"})
        EXPECT_FALSE(SocketIoTarget::parse(bad)) << bad;
}

// url() always yields an http URL that parse accepts, so the result is dereferenced without a
// check.
SocketIoOptions options_for(const test::SioServer& server, std::optional<std::string> token) {
    SocketIoOptions o;
    o.target = *SocketIoTarget::parse(server.url());
    o.token = std::move(token);
    o.timeout = std::chrono::seconds(5);
    return o;
}

TEST(SocketIoClient, RefusedConnectIsAFailureThatNamesNoToken) {
    test::SioServer server(test::free_port(), "good-token");
    server.start();
    SocketIoClient client(options_for(server, "wrong-token"));
    // connect gives an empty optional on success and an error text on failure.
    auto failure = client.connect();
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("unauthorized"), std::string::npos) << *failure;
    // The failure text must not contain the token that was sent.
    EXPECT_EQ(failure->find("wrong-token"), std::string::npos);
    EXPECT_TRUE(test::eventually([&] { return server.count("refused") == 1; }));
    EXPECT_EQ(server.count("connect"), 0);
}

TEST(SocketIoClient, AnswersPingsAndDeliversEventsUntilClosed) {
    // The server pings every 100 ms and drops a client that stays silent for 100 ms more.
    test::SioServer server(test::free_port(), "good-token", 100);
    server.start();
    SocketIoClient client(options_for(server, "good-token"));
    ASSERT_EQ(client.connect(), std::nullopt);
    // run serves the session, answering the server's pings, while emit is called from the test
    // thread. close makes run return so the thread can be joined.
    std::thread session([&] { client.run(); });

    ASSERT_TRUE(client.emit("logs", R"({"message":"первое"})"));
    ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 1; })) << server.dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // several ping rounds
    ASSERT_FALSE(client.closed()) << "the server dropped us: pings were not answered";
    ASSERT_TRUE(client.emit("logs", R"({"message":"второе"})"));
    ASSERT_TRUE(test::eventually([&] { return server.messages().size() == 2; }));
    EXPECT_EQ(server.messages(), (std::vector<std::string>{"первое", "второе"}));

    client.close();
    session.join();
    // Once closed, emit returns false instead of sending.
    EXPECT_FALSE(client.emit("logs", R"({"message":"после"})"));
}

}  // namespace
}  // namespace kelvan::logging
