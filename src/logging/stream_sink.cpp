#include "logging/stream_sink.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "logging/line_format.hpp"
#include "logging/logger.hpp"
#include "logging/socketio_client.hpp"

namespace kelvan::logging {

namespace {

SocketIoOptions client_options(const StreamOptions& options) {
    SocketIoOptions o;
    // A URL that cannot be parsed gives a target no attempt can reach: the connector
    // then fails its attempts and gives up like with an absent server.
    o.target = SocketIoTarget::parse(options.url).value_or(SocketIoTarget{});
    o.token = options.token;
    o.timeout = options.connect_timeout;
    o.queue_capacity = options.queue_capacity;
    return o;
}

// Sinks inherited through fork() are parked here in the child, never destroyed: their
// thread does not exist there and their sockets belong to the parent.
template <class T>
union NeverDestroyed {
    NeverDestroyed() { new (&value) T(); }
    ~NeverDestroyed() {}
    T value;
};

std::mutex orphans_mutex;
std::vector<std::shared_ptr<void>>& orphans() {
    static NeverDestroyed<std::vector<std::shared_ptr<void>>> list;
    return list.value;
}
std::vector<std::thread>& orphan_threads() {
    static NeverDestroyed<std::vector<std::thread>> list;
    return list.value;
}

}  // namespace

struct StreamSink::State {
    explicit State(const StreamOptions& o) : options(o), client(client_options(o)) {}

    StreamOptions options;
    SocketIoClient client;
    std::atomic<bool> connected{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> given_up{false};
    std::atomic<int> failed{0};
    std::atomic<std::size_t> dropped{0};  // lines the client never saw

    // Guards done; wakes the connector's retry pause on stop and the stopper on done.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void run_connector() {
        while (!stopped && failed < options.max_attempts) {
            if (!client.connect()) {
                connected = true;
                client.run();
                break;
            }
            if (++failed >= options.max_attempts) break;
            std::unique_lock lock(mutex);
            cv.wait_for(lock, options.retry_interval, [this] { return stopped.load(); });
        }
        if (!connected && !stopped) given_up = true;
        // Nothing will send what is still queued: drop it now (counted by the client).
        client.close();
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }
};

StreamSink::StreamSink(StreamOptions options)
    : state_(std::make_shared<State>(options)), owner_pid_(::getpid()) {
    connector_ = std::thread([state = state_] { state->run_connector(); });
}

StreamSink::~StreamSink() { stop(); }

void StreamSink::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    if (::getpid() != owner_pid_) {
        std::lock_guard lock(orphans_mutex);
        if (state_) orphans().push_back(std::move(state_));
        if (connector_.joinable()) orphan_threads().push_back(std::move(connector_));
        return;
    }
    if (!connector_.joinable()) return;
    state_->stopped = true;
    state_->client.close();
    bool done = false;
    {
        std::unique_lock lock(state_->mutex);
        state_->cv.notify_all();
        done = state_->cv.wait_for(lock, state_->options.stop_wait, [this] { return state_->done; });
    }
    // A connector stuck past the bound keeps its own reference to the state and ends
    // with the process.
    if (done) connector_.join();
    else connector_.detach();
}

bool StreamSink::connected() const { return state_ && state_->connected; }
bool StreamSink::given_up() const { return state_ && state_->given_up; }
int StreamSink::failed_attempts() const { return state_ ? state_->failed.load() : 0; }
bool StreamSink::connector_done() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}
std::size_t StreamSink::queued() const { return state_ ? state_->client.queued() : 0; }
std::size_t StreamSink::dropped() const { return state_ ? state_->dropped + state_->client.dropped() : 0; }

void StreamSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (!state_ || ::getpid() != owner_pid_) return;
    if (state_->client.closed()) {
        ++state_->dropped;
        return;
    }
    std::string line = format_line(msg.time, msg.level, process_name(),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    // A line that is not valid UTF-8 still goes out, with U+FFFD for the broken bytes.
    std::string payload = nlohmann::json{{"message", std::move(line)}}.dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace);
    if (!state_->client.emit("logs", payload)) ++state_->dropped;
}

}  // namespace kelvan::logging
