/*
 * Socket.IO tests of the server. Node socket.io-client peers print their events as JSON lines, and
 * raw Engine.IO v4 long-polling exchanges are made with http(). They check broadcasting, including
 * back to the sender, across polling, websocket and upgraded transports. They also check token
 * checks on connect, the closing of a session after garbage packets, dropping a polling client
 * whose queue overflows while readers keep up, and ping timeouts. SioPeer runs one client process,
 * and wait_for polls its output file until an event matches or the deadline passes.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "server_fixture.hpp"

namespace kelvan::test {
namespace {

using nlohmann::json;
// Equals the internal_token set by ServerFixture and is accepted as a connect token.
constexpr const char* INTERNAL = "internal-test-token";

// A socket.io-client peer (tests/js/server_sio_client.js) whose printed events are read back.
class SioPeer {
public:
    // Runs node with the server URL, the token ("-" stands for none), the transport, the mode and
    // an optional event with payload. Its stdout goes to out.jsonl in a private temporary folder.
    SioPeer(unsigned short port, const std::string& token, const std::string& transport, const std::string& mode,
            const std::string& event = "", const std::string& payload = "")
        : out_(dir_.path() / "out.jsonl") {
        ChildProcess::Options o;
        o.stdout_file = out_;
        o.cwd = source_dir() / "tests" / "js";
        std::vector<std::string> argv = {"node", (source_dir() / "tests" / "js" / "server_sio_client.js").string(),
                                         "http://127.0.0.1:" + std::to_string(port), token.empty() ? "-" : token,
                                         transport, mode};
        if (!event.empty()) {
            argv.push_back(event);
            argv.push_back(payload);
        }
        process_.emplace(argv, o);
    }
    // Re-reads the whole output file on each call, and skips lines that do not parse, such as a
    // line still being written.
    std::vector<json> events() const {
        std::vector<json> out;
        std::istringstream in(read_file(out_));
        for (std::string line; std::getline(in, line);)
            if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
        return out;
    }
    // True once an event equal to `wanted` in every member of `wanted` has been printed.
    bool wait_for(const json& wanted, std::chrono::seconds deadline = std::chrono::seconds(20)) const {
        // Polls every 50 ms, and each round rescans the full event list.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : events()) {
                bool all = true;
                for (const auto& [k, v] : wanted.items()) all = all && e.contains(k) && e[k] == v;
                if (all) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    TempDir dir_;
    std::filesystem::path out_;
    std::optional<ChildProcess> process_;
};

// A polling handshake body is "0" followed by JSON, e.g. 0{"sid":"abc",...} gives "abc". Any other
// reply gives "".
std::string sid_of_handshake(const HttpResult& r) {
    if (r.status != 200 || r.body.empty() || r.body[0] != '0') return "";
    return json::parse(r.body.substr(1))["sid"];
}

// A long-polling target for Engine.IO protocol 4 within an existing session.
std::string poll_target(const std::string& sid) { return "/socket.io/?EIO=4&transport=polling&sid=" + sid; }

// A polling payload of `count` "logs" events numbered n<first>, n<first+1>, ...
std::string logs_payload(int first, int count) {
    // Packets are joined by the 0x1e record separator. For example, (0, 2) gives
    // 42["logs",{"message":"n0"}], a separator, then 42["logs",{"message":"n1"}].
    std::string body;
    for (int i = first; i < first + count; ++i)
        body += std::string(body.empty() ? "" : "\x1e") + R"(42["logs",{"message":"n)" + std::to_string(i) + R"("}])";
    return body;
}

// How many different "logs" messages a peer has printed.
std::size_t logs_received(const SioPeer& peer) {
    // A set counts a repeated message once, so duplicates cannot make up for missing ones.
    std::set<std::string> messages;
    for (const auto& e : peer.events())
        if (e["event"] == "logs") messages.insert(e["data"]["message"].get<std::string>());
    return messages.size();
}

// A short heartbeat lets the 1500 ms sleep below span several ping cycles.
void quick_heartbeat(server::ServerOptions& o) {
    o.ping_interval = std::chrono::milliseconds(300);
    o.ping_timeout = std::chrono::milliseconds(300);
}

TEST(SocketIo, LogsReachEveryClientOnEveryTransportIncludingTheSender) {
    ServerFixture f(quick_heartbeat);
    const auto token = f.login_token();
    SioPeer polling(f.port(), token, "polling", "listen");
    SioPeer ws(f.port(), token, "websocket", "listen");
    // "upgrade" mode connects over polling and then upgrades, and the peer reports an "upgrade"
    // event.
    SioPeer upgraded(f.port(), INTERNAL, "upgrade", "listen");
    ASSERT_TRUE(polling.wait_for({{"event", "connect"}, {"transport", "polling"}}));
    ASSERT_TRUE(ws.wait_for({{"event", "connect"}, {"transport", "websocket"}}));
    ASSERT_TRUE(upgraded.wait_for({{"event", "upgrade"}, {"transport", "websocket"}}));

    // The sender is also a listener, and it must get its own event back.
    SioPeer sender(f.port(), INTERNAL, "polling", "emit", "logs", R"({"message":"x"})");
    const json wanted = {{"event", "logs"}, {"data", {{"message", "x"}}}};
    for (const SioPeer* peer : {&polling, &ws, &upgraded, &sender}) EXPECT_TRUE(peer->wait_for(wanted));
    // Several heartbeat cycles later everyone is still connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (const SioPeer* peer : {&polling, &ws, &upgraded, &sender})
        EXPECT_FALSE(peer->wait_for({{"event", "disconnect"}}, std::chrono::seconds(0)));
}

TEST(SocketIo, TestEventIsEchoedToAll) {
    ServerFixture f;
    SioPeer listener(f.port(), INTERNAL, "websocket", "listen");
    ASSERT_TRUE(listener.wait_for({{"event", "connect"}}));
    SioPeer sender(f.port(), INTERNAL, "websocket", "emit", "test", R"([1,"два"])");
    const json wanted = {{"event", "test"}, {"data", {1, "два"}}};
    EXPECT_TRUE(listener.wait_for(wanted));
    EXPECT_TRUE(sender.wait_for(wanted));
}

TEST(SocketIo, ConnectWithoutValidTokenIsRefused) {
    ServerFixture f;
    for (const char* transport : {"polling", "websocket"}) {
        SioPeer none(f.port(), "", transport, "listen");
        // Neither a missing token nor a forged one may connect, over either transport.
        SioPeer bad(f.port(), "forged.1.token", transport, "listen");
        EXPECT_TRUE(none.wait_for({{"event", "connect_error"}, {"message", "Требуется авторизация."}})) << transport;
        EXPECT_TRUE(bad.wait_for({{"event", "connect_error"}})) << transport;
    }
}

TEST(SocketIo, UnknownPacketsCloseOnlyThatClient) {
    ServerFixture f;
    // Garbage: a non-packet, an event with broken JSON, and a binary event. The POST is accepted
    // with 200, but the next poll gets 400 because the session was closed.
    for (const char* garbage : {"x", "4" "2[broken", "4" "5" "1-[\"bin\"]"}) {
        auto sid = sid_of_handshake(http(f.port(), "GET", "/socket.io/?EIO=4&transport=polling"));
        ASSERT_FALSE(sid.empty());
        EXPECT_EQ(http(f.port(), "POST", poll_target(sid), {{"Content-Type", "text/plain"}}, garbage).status, 200);
        EXPECT_EQ(http(f.port(), "GET", poll_target(sid)).status, 400) << garbage;
    }
    // Protocol version 3 is refused, as is a poll for an unknown sid.
    EXPECT_EQ(http(f.port(), "GET", "/socket.io/?EIO=3&transport=polling").status, 400);
    EXPECT_EQ(http(f.port(), "GET", poll_target("no-such-sid")).status, 400);
    // A fresh handshake still succeeds, so the bad packets closed only their own sessions.
    EXPECT_FALSE(sid_of_handshake(http(f.port(), "GET", "/socket.io/?EIO=4&transport=polling")).empty());
}

// Two polling clients flood while one of them never reads; a websocket listener reads as
// it should. Only the one that never reads is dropped; every reader gets every event.
TEST(SocketIo, ClientThatNeverReadsIsDroppedOthersKeepReceiving) {
    // The queue limit is 50. The flooder sends 4 rounds of 30 and reads after each, so its queue
    // stays below the limit. The stuck client never reads, so its queue passes 50.
    ServerFixture f([](server::ServerOptions& o) { o.client_queue_limit = 50; });
    SioPeer listener(f.port(), INTERNAL, "websocket", "listen");
    ASSERT_TRUE(listener.wait_for({{"event", "connect"}}));

    // join sends a Socket.IO connect packet "40" with the token, then polls and expects the "40"
    // connect acknowledgement.
    auto join = [](const std::string& sid, unsigned short port) {
        EXPECT_EQ(http(port, "POST", poll_target(sid), {{"Content-Type", "text/plain"}},
                       std::string("40") + R"({"token":")" + INTERNAL + R"("})")
                      .status,
                  200);
        EXPECT_EQ(http(port, "GET", poll_target(sid)).body.substr(0, 2), "40");
    };
    const auto stuck = sid_of_handshake(http(f.port(), "GET", "/socket.io/?EIO=4&transport=polling"));
    const auto flooder = sid_of_handshake(http(f.port(), "GET", "/socket.io/?EIO=4&transport=polling"));
    join(stuck, f.port());
    join(flooder, f.port());
    int n = 0;
    std::string seen;
    for (int round = 0; round < 4; ++round) {
        ASSERT_EQ(http(f.port(), "POST", poll_target(flooder), {{"Content-Type", "text/plain"}}, logs_payload(n, 30)).status,
                  200);
        n += 30;
        auto copies = http(f.port(), "GET", poll_target(flooder));  // the sender reads its own copies
        ASSERT_EQ(copies.status, 200);
        seen += copies.body;
    }
    // The flooder must have read its own copy of each of the 120 messages across its four polls.
    for (int i = 0; i < n; ++i)
        EXPECT_NE(seen.find("\"n" + std::to_string(i) + "\""), std::string::npos) << "the flooder missed n" << i;
    EXPECT_TRUE(listener.wait_for({{"event", "logs"}, {"data", {{"message", "n" + std::to_string(n - 1)}}}}));
    EXPECT_EQ(logs_received(listener), static_cast<std::size_t>(n));
    EXPECT_FALSE(listener.wait_for({{"event", "disconnect"}}, std::chrono::seconds(0)));
    // The stuck client's session was dropped when its queue overflowed, so polling it now gives
    // 400.
    EXPECT_EQ(http(f.port(), "GET", poll_target(stuck)).status, 400);  // dropped on overflow
    // A noop "6" is still accepted for the flooder, so it was not dropped.
    EXPECT_EQ(http(f.port(), "POST", poll_target(flooder), {{"Content-Type", "text/plain"}}, "6").status, 200);
}

// Bursts that together outnumber a client's queue, each sent in one POST by a client that
// reads its own copies in between, reach a websocket listener in full.
TEST(SocketIo, WebsocketClientReceivesBurstsLargerThanItsQueue) {
    ServerFixture f([](server::ServerOptions& o) { o.client_queue_limit = 50; });
    SioPeer listener(f.port(), INTERNAL, "websocket", "listen");
    ASSERT_TRUE(listener.wait_for({{"event", "connect"}}));
    const auto sender = sid_of_handshake(http(f.port(), "GET", "/socket.io/?EIO=4&transport=polling"));
    http(f.port(), "POST", poll_target(sender), {{"Content-Type", "text/plain"}},
         std::string("40") + R"({"token":")" + INTERNAL + R"("})");
    ASSERT_EQ(http(f.port(), "GET", poll_target(sender)).body.substr(0, 2), "40");
    // 4 bursts of 40 make 160 messages, more than the limit of 50, but each single burst fits in
    // the queue.
    constexpr int BURST = 40, BURSTS = 4;
    for (int b = 0; b < BURSTS; ++b) {
        http(f.port(), "POST", poll_target(sender), {{"Content-Type", "text/plain"}}, logs_payload(b * BURST, BURST));
        ASSERT_EQ(http(f.port(), "GET", poll_target(sender)).status, 200);
    }
    EXPECT_TRUE(listener.wait_for({{"event", "logs"}, {"data", {{"message", "n" + std::to_string(BURST * BURSTS - 1)}}}}));
    EXPECT_EQ(logs_received(listener), static_cast<std::size_t>(BURST * BURSTS));
    EXPECT_FALSE(listener.wait_for({{"event", "disconnect"}}, std::chrono::seconds(0)));
}

TEST(SocketIo, SilentPollingClientIsClosedByPingTimeout) {
    // The interval and timeout are 100 ms each, and this client never answers pings.
    ServerFixture f([](server::ServerOptions& o) {
        o.ping_interval = std::chrono::milliseconds(100);
        o.ping_timeout = std::chrono::milliseconds(100);
    });
    const auto sid = sid_of_handshake(http(f.port(), "GET", "/socket.io/?EIO=4&transport=polling"));
    ASSERT_FALSE(sid.empty());
    int status = 200;
    // Probes every 100 ms for at most 100 rounds, until a 400 shows the session is gone.
    for (int i = 0; i < 100 && status == 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A probe that only asks whether the session still exists: POST a noop.
        status = http(f.port(), "POST", poll_target(sid), {{"Content-Type", "text/plain"}}, "6").status;
    }
    EXPECT_EQ(status, 400);
}

}  // namespace
}  // namespace kelvan::test
