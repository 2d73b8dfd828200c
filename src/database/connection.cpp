#include "database/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <system_error>

#include "utils/paths.hpp"

namespace kelvan::database {

namespace {

std::atomic<long long> g_busy_timeout_ms{DEFAULT_BUSY_TIMEOUT.count()};

// SQLite creates the main file with the process umask and its -wal/-shm files with the main
// file's mode, so the main file is created 0600 before SQLite sees it.
void create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::filesystem::filesystem_error("cannot create database file", path,
                                                std::error_code(errno, std::generic_category()));
    ::close(fd);
}

struct ThreadConnection {
    std::unique_ptr<SQLite::Database> db;
    std::filesystem::path path;
    pid_t owner = 0;
    long long timeout_ms = -1;

    ~ThreadConnection() { drop_if_inherited(); }

    // A connection copied into a forked child must not be used or closed there: closing it
    // would touch the parent's locks and WAL index. It is abandoned instead.
    void drop_if_inherited() {
        if (db && owner != ::getpid()) (void)db.release();
    }
};

thread_local ThreadConnection t_connection;

}  // namespace

void set_busy_timeout(std::chrono::milliseconds timeout) { g_busy_timeout_ms.store(timeout.count()); }

std::chrono::milliseconds busy_timeout() { return std::chrono::milliseconds(g_busy_timeout_ms.load()); }

SQLite::Database open_database(const std::filesystem::path& path) {
    utils::create_private_dirs(path.parent_path());
    if (!std::filesystem::exists(path)) create_private_file(path);
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                        static_cast<int>(g_busy_timeout_ms.load()));
    db.exec("PRAGMA foreign_keys = ON");
    // WAL is a property of the file; asking again on an already converted file is a no-op.
    db.exec("PRAGMA journal_mode = WAL");
    return db;
}

SQLite::Database& connection() {
    ThreadConnection& c = t_connection;
    c.drop_if_inherited();
    const std::filesystem::path path = utils::database_path();
    if (!c.db || c.path != path) {
        c.db.reset();
        c.db = std::make_unique<SQLite::Database>(open_database(path));
        c.path = path;
        c.owner = ::getpid();
        c.timeout_ms = g_busy_timeout_ms.load();
    }
    const long long timeout = g_busy_timeout_ms.load();
    if (c.timeout_ms != timeout) {
        c.db->setBusyTimeout(static_cast<int>(timeout));
        c.timeout_ms = timeout;
    }
    return *c.db;
}

void close_connection() {
    ThreadConnection& c = t_connection;
    c.drop_if_inherited();
    c.db.reset();
}

}  // namespace kelvan::database
