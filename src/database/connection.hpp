#pragma once
// Connections to the agent's database file (utils::database_path()). Every thread of every
// process has its own connection, opened on first use and kept until close_connection()
// or the thread's end. Each connection enforces foreign keys, journals in WAL mode (readers
// and a writer in different processes do not block each other) and waits up to the busy
// time-out for a lock held by another connection before failing with SQLITE_BUSY.
#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>

namespace kelvan::database {

inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{60'000};

// The busy time-out of connections opened or handed out from now on in this process.
// Tests shorten it; production keeps the default.
void set_busy_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds busy_timeout();

// The calling thread's connection to utils::database_path(). Creates the folder (0700, with
// missing parents) and the file (0600) when absent. A connection opened for another path
// (KELVAN_HOME changed) or inherited over fork() is replaced. Throws SQLite::Exception or
// std::filesystem::filesystem_error when the file cannot be opened.
SQLite::Database& connection();

// Closes the calling thread's connection if open; the next connection() reopens it.
void close_connection();

// A fresh connection with the same settings, owned by the caller (for work that must not
// share the thread's connection, such as a second writer in tests).
SQLite::Database open_database(const std::filesystem::path& path);

}  // namespace kelvan::database
