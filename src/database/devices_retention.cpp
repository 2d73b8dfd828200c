/*
 * Deletes old miner snapshots. A sweep loop on a stoppable thread calls the one-shot deletion at a
 * fixed interval. Each pass runs in its own write transaction, and the thread's connection is
 * closed between passes.
 */
#include "database/devices_retention.hpp"

#include <condition_variable>
#include <mutex>

#include "database/connection.hpp"
#include "database/sql.hpp"
#include "logging/logger.hpp"

namespace kelvan::database {

// If the DELETE throws, the transaction's destructor rolls it back. For example, with now at
// 12:10:00 and max_age 600 s, the cutoff text is "12:00:00" on that day. A row at "12:00:00.5"
// sorts after it and is kept.
int delete_old_device_snapshots(std::chrono::system_clock::time_point now, std::chrono::seconds max_age) {
    SQLite::Database& db = connection();
    WriteTransaction transaction(db);
    // Stored timestamps are fixed-width local times, so text order is time order.
    const int deleted = execute(db, "DELETE FROM \"stats_devices\" WHERE \"timestamp\" <= ?",
                                {format_timestamp(now - max_age)});
    transaction.commit();
    return deleted;
}

void run_devices_retention(std::stop_token stop, DevicesRetentionOptions options) {
    auto logger = logging::setup_logger("DevicesRetention");
    // The mutex exists only because condition_variable_any needs a lock to wait.
    std::mutex mutex;  // guards nothing but the wait below
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        try {
            const int deleted = delete_old_device_snapshots(std::chrono::system_clock::now(), options.max_age);
            logger->info("Удалены данные старше 10 минут. записей удалено. Stats_Devices: {} записей удалено.",
                         deleted);
        } catch (const std::exception& e) {
            logger->error("Ошибка при очистке данных: {}", e.what());
        }
        // Closing after each pass means the sweep holds no connection while it sleeps.
        close_connection();
        std::unique_lock lock(mutex);
        // The predicate is never true, so the wait ends only when the interval passes or stop is
        // requested. A spurious wake-up goes back to waiting.
        wake.wait_for(lock, stop, options.interval, [] { return false; });
    }
}

}  // namespace kelvan::database
