#include <thread>

#include "database/init_db.hpp"
#include "logging/logger.hpp"
#include "server/server.hpp"
#include "runtime/supervisor.hpp"

namespace kelvan::runtime {

namespace {

// Stands in for a process whose module is not part of this build: it says so once and
// idles, so the process table, the status lines and the stop behave as in a full agent.
int idle_placeholder(const std::string& process_name) {
    auto log = logging::setup_logger(process_name);
    log->info("Модуль процесса {} ещё не реализован, процесс ожидает.", process_name);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

ProcessEntry placeholder(std::string display_key, std::string process_name) {
    return {std::move(display_key), process_name, [process_name] { return idle_placeholder(process_name); }};
}

}  // namespace

std::vector<ProcessEntry> process_table() {
    return {
        {"HTTP+SocketIO Server Process", "HTTP_SocketIO_Server", server::run_socketio_server},
        {"Init DB Process", "InitDB", database::run_init_db},
        placeholder("Notifications Collector Process", "NotificationsCollector"),
        placeholder("MQTT Subscriber Collector Process", "MQTTSubscriberCollector"),
        placeholder("MQTT Publisher Collector Process", "MQTTPublisherCollector"),
        placeholder("Kafka Producer Collector", "KafkaProducerCollector"),
        placeholder("Scheduler Management Process", "SchedulerManagementCollector"),
        placeholder("Miners Data Collector Process", "MinersDataCollector"),
        placeholder("Miners Jobs Collector Process", "MinersJobsCollector"),
    };
}

}  // namespace kelvan::runtime
