/*
 * Reads and writes typed settings by key. get selects the value column that matches the key's type
 * and creates the row with its default when the row is missing. It then converts the stored value
 * back to the key's type and falls back to the default only when the table itself is absent. set
 * checks the value's type before writing and converts it for the column. list_all is get applied
 * to every declared key.
 */
#include "config/settings_repository.hpp"

#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <cctype>

#include "database/connection.hpp"
#include "database/init_db.hpp"
#include "database/sql.hpp"
#include "logging/logger.hpp"

namespace kelvan::config {

namespace {

using database::DbValue;
using models::SettingType;
using models::SettingValue;

bool mentions_missing_table(const std::string& message) {
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The search ignores case, and it is the only test used to tell a missing table from other
    // SQLite failures.
    return lower.find("no such table") != std::string::npos;
}

// Names the stored kind for get's type-mismatch message.
std::string stored_type_name(const DbValue& value) {
    switch (value.index()) {
        case 0: return "null";
        case 1: return "int";
        case 2: return "float";
        default: return "str";
    }
}

// The stored value as the key's type, or nullopt when it is not of that type. A bool column
// holds 0 or 1; any other number there is not a boolean.
std::optional<SettingValue> typed(const DbValue& value, SettingType type) {
    switch (type) {
        case SettingType::INT:
            if (const auto* i = std::get_if<std::int64_t>(&value)) return SettingValue{*i};
            break;
        case SettingType::BOOL:
            if (const auto* i = std::get_if<std::int64_t>(&value); i && (*i == 0 || *i == 1))
                return SettingValue{*i == 1};
            break;
        case SettingType::FLOAT:
            if (const auto* d = std::get_if<double>(&value)) return SettingValue{*d};
            // A float key also takes a whole number from its column, so 3 stored as an integer
            // reads back as 3.0.
            if (const auto* i = std::get_if<std::int64_t>(&value)) return SettingValue{static_cast<double>(*i)};
            break;
        case SettingType::STR:
            if (const auto* s = std::get_if<std::string>(&value)) return SettingValue{*s};
            break;
    }
    return std::nullopt;
}

bool accepts(SettingType type, const SettingValue& value) {
    switch (type) {
        // This mirrors typed: an int key takes a bool, and a float key takes an integer.
        case SettingType::INT: return std::holds_alternative<std::int64_t>(value) || std::holds_alternative<bool>(value);
        case SettingType::FLOAT: return std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value);
        case SettingType::STR: return std::holds_alternative<std::string>(value);
        case SettingType::BOOL: return std::holds_alternative<bool>(value);
    }
    return false;
}

DbValue to_db(SettingType type, const SettingValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return database::db_bool(*b);
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        // Integers for a float key are written as doubles so the float column receives a real
        // value.
        if (type == SettingType::FLOAT) return static_cast<double>(*i);
        return *i;
    }
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::get<std::string>(value);
}

std::string value_select_sql(SettingType type) {
    // The column name comes from the closed list of setting types.
    return "SELECT \"" + std::string(models::value_column(type)) + "\" AS v FROM \"settings\" WHERE \"key\" = ? "
           "ORDER BY \"id\" LIMIT 1";
}

}  // namespace

SettingValue SettingsRepository::get(models::ConfigKey key) {
    const models::ConfigKeyInfo& info = models::info(key);
    const std::string name(info.key_name);
    std::optional<database::Row> row;
    try {
        SQLite::Database& db = database::connection();
        row = database::query_one(db, value_select_sql(info.type), {name});
        if (!row) {
            // The first read of a key writes its default row. It then selects again so the value
            // goes through the same typed conversion as any other.
            database::insert_setting_if_missing(db, info);
            row = database::query_one(db, value_select_sql(info.type), {name});
        }
    } catch (const SQLite::Exception& e) {
        // Any other SQLite failure reaches the caller unchanged.
        if (!mentions_missing_table(e.what())) throw;
        logging::setup_logger("SettingsRepository")
            ->warn("Таблица `settings` отсутствует. Использую значение по умолчанию для `{}`.", name);
        return info.default_value;
    }
    // A row still missing after the insert counts as null, so typed fails and a SettingsError is
    // thrown.
    const DbValue stored = row ? row->at("v") : DbValue{nullptr};
    if (auto value = typed(stored, info.type)) return *value;
    throw SettingsError("Для `" + name + "` ожидался `" + std::string(models::type_name(info.type)) + "`, а в БД `" +
                        stored_type_name(stored) + "`");
}

bool SettingsRepository::set(models::ConfigKey key, const SettingValue& value) {
    const models::ConfigKeyInfo& info = models::info(key);
    const std::string name(info.key_name);
    // The type is checked before the database is opened, so a wrong value writes nothing.
    if (!accepts(info.type, value))
        throw SettingsError("Неверный тип для `" + name + "`: " + std::string(models::value_type_name(value)) +
                            " (ожидался " + std::string(models::type_name(info.type)) + ")");
    try {
        return database::execute(database::connection(),
                                 "UPDATE \"settings\" SET \"" + std::string(models::value_column(info.type)) +
                                     "\" = ? WHERE \"key\" = ?",
                                 {to_db(info.type, value), name}) > 0;
    } catch (const std::exception& e) {
        // Failures of connection() and of execute are both rewrapped with the key name in the
        // message.
        throw SettingsError("Ошибка при сохранении настройки `" + name + "`: " + e.what());
    }
}

std::vector<std::pair<std::string, SettingValue>> SettingsRepository::list_all() {
    std::vector<std::pair<std::string, SettingValue>> out;
    for (const models::ConfigKeyInfo& info : models::all_config_keys())
        out.emplace_back(std::string(info.key_name), get(info.key));
    return out;
}

}  // namespace kelvan::config
