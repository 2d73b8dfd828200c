#pragma once
// A small Socket.IO v5 client (Engine.IO v4, websocket transport only) for the loggers'
// live stream: connect with an auth object, emit events, answer the server's pings.
// Networking lives in the .cpp (pimpl), so this header pulls in no Asio or Beast.
//
// Threads: connect() and run() block the one thread that drives the client (the stream
// connector); emit(), close() and the counters may be called from any thread and never
// block on the network. Outgoing events wait in a bounded queue (oldest dropped first,
// counted) until run() writes them, so events emitted before the connection is up go
// out in order on the first connection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvan::logging {

struct SocketIoTarget {
    std::string host;
    std::string port;
    std::string path = "/socket.io/";

    // "http://host[:port][/path]" (port 80 when absent, path "/socket.io/" when absent
    // or "/"); nullopt for any other scheme or a malformed URL.
    static std::optional<SocketIoTarget> parse(std::string_view url);
};

struct SocketIoOptions {
    SocketIoTarget target;
    std::optional<std::string> token;  // sent as {"token": ...} in CONNECT; no auth object when unset
    std::chrono::milliseconds timeout{5000};  // each step of a connection attempt
    std::size_t queue_capacity = 5000;        // outgoing events waiting to be written
};

class SocketIoClient {
public:
    explicit SocketIoClient(SocketIoOptions options);
    ~SocketIoClient();
    SocketIoClient(const SocketIoClient&) = delete;
    SocketIoClient& operator=(const SocketIoClient&) = delete;

    // One connection attempt: TCP, websocket upgrade, Engine.IO open, Socket.IO CONNECT
    // with the auth object. nullopt once the server accepted; otherwise why it failed (a
    // CONNECT_ERROR from the server is a failure). Never contains the token.
    std::optional<std::string> connect();

    // Serves an established connection: writes queued events, answers pings. Returns
    // when the connection ends or close() is called; the client is closed afterwards.
    void run();

    // Queues event [name, data_json] (data_json: a JSON text). False when it was not
    // queued because the client is closed; when the queue is full the oldest waiting
    // event is dropped instead.
    bool emit(std::string_view name, std::string_view data_json);

    // Ends connect()/run() soon and turns every later emit() into a drop. Idempotent.
    void close();
    bool closed() const;

    std::size_t queued() const;
    // Events lost: pushed out of a full queue, larger than the server's maxPayload, or
    // still waiting when the client closed.
    std::size_t dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvan::logging
