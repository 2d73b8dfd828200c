#pragma once
// Start-up creation of the database: the missing tables with their indexes and the settings
// rows, and the "InitDB" process that runs it once and then idles.
#include <SQLiteCpp/Database.h>

#include "models/config_key.hpp"

namespace kelvan::database {

// Inserts the row of key with its type and default unless a row with that key exists (an
// existing row is left as it is, whatever it holds). Returns true when a row was inserted.
bool insert_setting_if_missing(SQLite::Database& db, const models::ConfigKeyInfo& key);

// Creates the missing tables and indexes and seeds the settings, all in one transaction, on
// the calling thread's connection, which is closed afterwards. Throws the database's error
// (the transaction rolled back) when creation or seeding fails.
void init_db();

// Entry of the process "InitDB": runs init_db() (a failure is logged; the process stays up),
// then sleeps in 1 s steps until SIGINT or SIGTERM, and returns 0.
int run_init_db();

}  // namespace kelvan::database
