#pragma once
// The live stream output: every line goes as event "logs" {"message": line} to the
// agent's own Socket.IO server over a connection of this sink's own.
//
// DESIGN. A background connector tries to connect until it succeeds, the sink is
// stopped, or max_attempts attempts have failed (retry_interval apart). Lines logged
// meanwhile wait in the client's bounded queue (oldest dropped first, counted) and go
// out in order on the first connection; once the connector has given up, lines are
// dropped at once rather than piling up for ever. All network writes happen on the
// connector's thread, so a logging thread only formats the line and queues it: it never
// waits for the network. Once connected the sink never queues for a reconnection: when
// the connection breaks, later lines are dropped.
//
// The connector thread never keeps the process alive: stop() (also run by the
// destructor and by shutdown_logging) closes the connection, wakes the connector and
// waits for it a bounded time before leaving it to die with the process. After fork()
// the child has no connector thread: an inherited sink drops every line and is never
// torn down in the child (its sockets still belong to the parent).
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>

namespace kelvan::logging {

struct StreamOptions {
    std::string url;                   // http://host:port of the Socket.IO server
    std::optional<std::string> token;  // auth token of the CONNECT packet
    std::chrono::milliseconds retry_interval{5000};
    int max_attempts = 20;
    std::chrono::milliseconds connect_timeout{5000};  // per step of one attempt
    std::size_t queue_capacity = 5000;
    std::chrono::milliseconds stop_wait{2000};  // how long stop() waits for the connector
};

class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Starts the connector at once.
    explicit StreamSink(StreamOptions options);
    ~StreamSink() override;
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    // Stops trying, disconnects and drops what is still queued. Idempotent.
    void stop();

    bool connected() const;
    // The connector ended without a connection after max_attempts failures.
    bool given_up() const;
    int failed_attempts() const;
    // The connector thread has ended (connected session over, given up, or stopped).
    bool connector_done() const;
    std::size_t queued() const;
    // Lines lost: pushed out of the full queue, too large for the server, logged after the
    // connector gave up or the connection ended, or still queued at stop.
    std::size_t dropped() const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    struct State;
    std::shared_ptr<State> state_;
    std::mutex stop_mutex_;  // guards connector_ (shutdown and replacement may stop at once)
    std::thread connector_;
    pid_t owner_pid_;
};

}  // namespace kelvan::logging
