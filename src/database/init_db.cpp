/*
 * Creates the database at start-up: it makes the schema and seeds each configuration key's default
 * in a single write transaction. run_init_db wraps this as a process that installs SIGINT and
 * SIGTERM handlers, runs init_db once and then polls a flag until a signal sets it.
 */
#include "database/init_db.hpp"

#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sql.hpp"
#include "logging/logger.hpp"

namespace kelvan::database {

namespace {

// Booleans are stored as 0 or 1 integers. Every other setting alternative is returned as the
// DbValue it already matches.
DbValue to_db_value(const models::SettingValue& value) {
    return std::visit(
        [](const auto& v) -> DbValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return db_bool(v);
            else
                return v;
        },
        value);
}

// The handler only sets this flag; the main loop polls it.
volatile std::sig_atomic_t g_stop_requested = 0;

extern "C" void request_stop(int) { g_stop_requested = 1; }

}  // namespace

// Because INSERT … SELECT … WHERE NOT EXISTS inserts zero or one rows, the change count from
// execute tells whether a row was added. The key is bound twice: once as the inserted value and
// once in the existence test.
bool insert_setting_if_missing(SQLite::Database& db, const models::ConfigKeyInfo& key) {
    // The value column's name comes from the closed list of setting types, never from input.
    const std::string sql = "INSERT INTO \"settings\" (\"key\", \"type\", \"" +
                            std::string(models::value_column(key.type)) +
                            "\") SELECT ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM \"settings\" WHERE \"key\" = ?)";
    const std::string name(key.key_name);
    return execute(db, sql, {name, std::string(models::type_name(key.type)), to_db_value(key.default_value), name}) > 0;
}

void init_db() {
    auto logger = logging::setup_logger("InitModelsCache");
    // A failure here is only logged. The second connection() call below is the one whose exception
    // reaches the caller.
    try {
        connection();
    } catch (const std::exception& e) {
        logger->warn("Не удалось повторно открыть соединение к БД: {}. Работаем с уже открытым.", e.what());
    }
    SQLite::Database& db = connection();
    {
        // Schema creation and seeding happen together or not at all. An exception leaves the
        // transaction uncommitted, and its destructor rolls it back.
        WriteTransaction transaction(db);
        create_schema(db);
        for (const models::ConfigKeyInfo& key : models::all_config_keys()) insert_setting_if_missing(db, key);
        transaction.commit();
    }
    logger->info("База данных и таблицы успешно созданы.");
    close_connection();
}

int run_init_db() {
    // No SA_RESTART flag is set. The handler only flips the flag, and the loop below picks it up
    // within a second.
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto logger = logging::setup_logger("InitDB");
    logger->info("Инициализация модуля init_cache...");
    try {
        init_db();
    } catch (const std::exception& e) {
        logger->error("Ошибка при инициализации базы данных: {}", e.what());
        std::cerr << "init_db: " << e.what() << std::endl;
    }
    while (!g_stop_requested) std::this_thread::sleep_for(std::chrono::seconds(1));
    logger->info("init_cache процесс остановлен.");
    close_connection();
    return 0;
}

}  // namespace kelvan::database
