#pragma once
// Typed access to the settings table, one key at a time. There is no cache: every get reads
// the row, so a value written by any process is seen by the next get anywhere.
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "models/config_key.hpp"

namespace kelvan::config {

// A settings failure whose what() is the message shown to callers (type mismatches, a
// failed save).
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SettingsRepository {
public:
    SettingsRepository() = delete;

    // The stored value of key, of the key's type. A missing row is created with the default
    // first (so a read may write). A missing table gives the default with a WARNING. Throws
    // SettingsError when the key's value column holds null or another type, and passes any
    // other database error (SQLite::Exception) on.
    static models::SettingValue get(models::ConfigKey key);

    // Writes value into the key's value column. False when no row has the key (none is
    // created). Throws SettingsError for a value of the wrong type (nothing written) and for
    // a database failure. A bool is accepted for an int key and stored as 0/1.
    static bool set(models::ConfigKey key, const models::SettingValue& value);

    // get() of every key, in declaration order.
    static std::vector<std::pair<std::string, models::SettingValue>> list_all();
};

}  // namespace kelvan::config
