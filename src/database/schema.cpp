/*
 * Builds the agent's table descriptions once and turns them into SQL. Small helpers (col,
 * nullable, unique, ref, timestamp) build column definitions, and table-shape helpers build the
 * repeated readings and sensor tables. build_tables assembles the full list, which schema_tables
 * caches in a function-local static. TableDef derives its indexes and CREATE TABLE text from its
 * columns, and create_schema runs both for every table in list order.
 */
#include "database/schema.hpp"

#include <stdexcept>

namespace kelvan::database {

namespace {

// Base column: NOT NULL, not unique, no key, no check.
ColumnDef col(std::string name, std::string type) {
    ColumnDef c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
}
ColumnDef nullable(std::string name, std::string type) {
    ColumnDef c = col(std::move(name), std::move(type));
    c.nullable = true;
    return c;
}
ColumnDef unique(std::string name, std::string type) {
    ColumnDef c = col(std::move(name), std::move(type));
    c.unique = true;
    return c;
}
// An INTEGER column referencing table.id; indexes() gives it its own index. A "SET NULL" action
// needs is_nullable true, because SQLite fails when it tries to null a NOT NULL column on delete.
ColumnDef ref(std::string name, std::string table, std::string on_delete = "CASCADE", bool is_nullable = false) {
    ColumnDef c = col(std::move(name), "INTEGER");
    c.nullable = is_nullable;
    c.foreign_key = ForeignKey{std::move(table), std::move(on_delete)};
    return c;
}
// Every table that uses this gets a NOT NULL DATETIME column named "timestamp". Callers store
// format_timestamp text in it.
ColumnDef timestamp() { return col("timestamp", "DATETIME"); }

// Readings are read per device over a time range, so each readings table gets an index on
// (device, time) beside the plain foreign-key index.
IndexDef by_device_and_time(const std::string& table, const std::string& device_column) {
    // For example, ("stats_elmeter", "elmeter_id") gives the non-unique index
    // "stats_elmeter_elmeter_id_timestamp" on (elmeter_id, timestamp).
    return IndexDef{table + "_" + device_column + "_timestamp", {device_column, "timestamp"}, false};
}

// A reading row holds its topic, the parent device's foreign key, the value in the given SQL type,
// and a timestamp.
TableDef readings(const std::string& name, const std::string& parent_column, const std::string& parent,
                  const std::string& value_type) {
    return TableDef{name,
                    {col("topic", "TEXT"), ref(parent_column, parent), col("value", value_type), timestamp()},
                    {by_device_and_time(name, parent_column)}};
}

// Sensor definitions have no foreign or unique columns, so they get no indexes.
TableDef plain_sensor(const std::string& name) {
    return TableDef{name,
                    {col("name", "TEXT"), col("enable", "INTEGER"), col("topic", "TEXT"),
                     col("coefficient", "INTEGER"), timestamp()},
                    {}};
}

TableDef plain_sensor_readings(const std::string& name, const std::string& parent_column, const std::string& parent) {
    return TableDef{name,
                    {col("topic", "TEXT"), ref(parent_column, parent), col("original_value", "REAL"),
                     col("transformed_value", "REAL"), col("coefficient", "INTEGER"), timestamp()},
                    {by_device_and_time(name, parent_column)}};
}

// Nine columns in slot-major order, from config_stratum_0_url through config_stratum_2_password.
std::vector<ColumnDef> stratum_columns(bool is_nullable) {
    std::vector<ColumnDef> out;
    for (int i = 0; i < 3; ++i)
        for (const char* part : {"url", "username", "password"}) {
            ColumnDef c = col("config_stratum_" + std::to_string(i) + "_" + part, "TEXT");
            c.nullable = is_nullable;
            out.push_back(std::move(c));
        }
    return out;
}

// The order of this list is the order in which create_schema runs. Each referenced table
// (elmeters, pid_controllers, frequency_changers, the sensor and group tables) is pushed before
// the tables that reference it.
std::vector<TableDef> build_tables() {
    std::vector<TableDef> t;
    t.push_back({"settings",
                 {unique("key", "VARCHAR(255)"), col("type", "VARCHAR(255)"), nullable("value_int", "INTEGER"),
                  nullable("value_float", "REAL"), nullable("value_str", "VARCHAR(255)"),
                  nullable("value_bool", "INTEGER")},
                 {}});
    t.push_back({"subnetworks",
                 {col("enable", "INTEGER"), nullable("name", "VARCHAR(255)"), col("ip", "VARCHAR(255)"),
                  nullable("password", "VARCHAR(255)"), timestamp()},
                 {}});
    t.push_back({"elmeters",
                 {unique("number", "INTEGER"), col("enable", "INTEGER"), col("topic", "TEXT"),
                  col("transformation_ratio", "INTEGER"), col("max_kwh", "REAL"), timestamp()},
                 {}});
    t.push_back({"stats_elmeter",
                 {col("topic", "TEXT"), ref("elmeter_id", "elmeters"), col("original_value", "REAL"),
                  col("transformed_value", "REAL"), col("transformation_ratio", "REAL"), timestamp()},
                 {by_device_and_time("stats_elmeter", "elmeter_id")}});

    std::vector<ColumnDef> pid{col("enable", "INTEGER"), col("name", "TEXT")};
    // Ten topic columns, one set/get pair for each parameter, for example
    // topic_target_temperature_set and topic_target_temperature_get.
    for (const char* what : {"enabled", "target_temperature", "proportional_coefficient", "integral_coefficient",
                             "differential_coefficient"})
        for (const char* dir : {"set", "get"}) pid.push_back(col(std::string("topic_") + what + "_" + dir, "TEXT"));
    pid.push_back(timestamp());
    t.push_back({"pid_controllers", pid, {}});

    t.push_back({"frequency_changers",
                 {col("enable", "INTEGER"), col("name", "TEXT"), col("min_frequency", "INTEGER"),
                  col("max_frequency", "INTEGER"), ref("pid_controller_id", "pid_controllers", "SET NULL", true),
                  nullable("topic_frequency_set", "TEXT"), nullable("topic_frequency_get", "TEXT"),
                  nullable("topic_start_set", "TEXT"), nullable("topic_reset_set", "TEXT"),
                  nullable("topic_mode_get", "TEXT"), nullable("topic_current_get", "TEXT"),
                  nullable("topic_power_get", "TEXT"), nullable("topic_error_get", "TEXT"), timestamp()},
                 {}});

    t.push_back(readings("stats_pid_controllers_enabled", "pid_controller_id", "pid_controllers", "INTEGER"));
    for (const char* what : {"target_temperature", "proportional_coefficient", "integral_coefficient",
                             "differential_coefficient"})
        t.push_back(readings(std::string("stats_pid_controllers_") + what, "pid_controller_id", "pid_controllers",
                             "REAL"));
    t.push_back(readings("stats_frequency_changers_frequency", "frequency_changer_id", "frequency_changers", "REAL"));
    t.push_back(readings("stats_frequency_changers_mode", "frequency_changer_id", "frequency_changers", "INTEGER"));
    for (const char* what : {"current", "power", "error"})
        t.push_back(readings(std::string("stats_frequency_changers_") + what, "frequency_changer_id",
                             "frequency_changers", "REAL"));

    for (const char* kind : {"voltage", "current", "power"}) t.push_back(plain_sensor(std::string("sensors_") + kind));
    for (const char* kind : {"voltage", "current", "power"})
        t.push_back(plain_sensor_readings(std::string("stats_sensors_") + kind, std::string("sensor_") + kind + "_id",
                                          std::string("sensors_") + kind));

    t.push_back({"sensors_humidity_groups",
                 {col("name", "TEXT"), col("success_humidity_min", "REAL"), col("success_humidity_max", "REAL"),
                  col("warning_humidity_min", "REAL"), col("warning_humidity_max", "REAL"), timestamp()},
                 {}});
    t.push_back({"sensors_humidity",
                 {col("enable", "INTEGER"), ref("group_id", "sensors_humidity_groups"), col("name", "TEXT"),
                  col("topic", "TEXT"), timestamp()},
                 {}});
    t.push_back({"sensors_temperature_groups",
                 {col("name", "TEXT"), col("success_temp_min", "REAL"), col("success_temp_max", "REAL"),
                  col("warning_temp_min", "REAL"), col("warning_temp_max", "REAL"), timestamp()},
                 {}});
    // This is the only CHECK constraint. The expression quotes the column name exactly as
    // create_table_sql does.
    ColumnDef unit = col("unit", "VARCHAR(1)");
    unit.check = "\"unit\" IN ('C', 'F')";
    t.push_back({"sensors_temperature",
                 {col("enable", "INTEGER"), ref("group_id", "sensors_temperature_groups"), col("name", "TEXT"),
                  col("topic", "TEXT"), unit, timestamp()},
                 {}});
    // id_sensor_humidity and id_sensor_temperature are plain integers, not foreign keys. Their
    // tables therefore get only the (device, time) index, and deleting a sensor leaves its
    // readings in place.
    t.push_back({"stats_sensor_humidity",
                 {col("topic", "TEXT"), col("id_sensor_humidity", "INTEGER"), col("value", "REAL"), timestamp()},
                 {by_device_and_time("stats_sensor_humidity", "id_sensor_humidity")}});
    t.push_back({"stats_sensor_temperature",
                 {col("topic", "TEXT"), col("id_sensor_temperature", "INTEGER"), col("value", "REAL"), timestamp()},
                 {by_device_and_time("stats_sensor_temperature", "id_sensor_temperature")}});

    t.push_back({"jobs_schedulermanagement",
                 {col("status", "INTEGER"), col("id_ip", "INTEGER"), nullable("password", "TEXT"),
                  col("power_state", "INTEGER"), col("start_time", "INTEGER"), col("end_time", "INTEGER"),
                  timestamp()},
                 {}});

    // DevicesHandler::create validates every column name it writes against this list. Renaming a
    // column here makes create fail until snapshot_columns is renamed to match.
    std::vector<ColumnDef> devices{col("ip_addr", "TEXT"), nullable("uptime", "INTEGER")};
    for (const char* c : {"mac_addr", "model", "firmware", "algorithm"}) devices.push_back(nullable(c, "TEXT"));
    devices.push_back(nullable("hashrate", "REAL"));
    for (const char* c : {"expected_hashboards", "expected_chips", "expected_fans"})
        devices.push_back(nullable(c, "INTEGER"));
    for (const char* c : {"temperature_avg", "wattage"}) devices.push_back(nullable(c, "REAL"));
    devices.push_back(nullable("total_chips", "INTEGER"));
    for (const char* c : {"fan_0_speed", "fan_1_speed", "fan_2_speed", "fan_3_speed", "fan_psu_speed"})
        devices.push_back(nullable(c, "REAL"));
    for (int slot = 0; slot < 3; ++slot) {
        const std::string p = "hashboard_slot_" + std::to_string(slot) + "_";
        for (const char* c : {"hashrate", "temp", "temp_chips"}) devices.push_back(nullable(p + c, "REAL"));
        for (const char* c : {"chips", "expected_chips"}) devices.push_back(nullable(p + c, "INTEGER"));
        devices.push_back(nullable(p + "serial_number", "TEXT"));
    }
    // Pool columns are nullable in snapshots, because a miner may report fewer than three pools.
    // In jobs_changeconfig all nine are required.
    for (ColumnDef& c : stratum_columns(true)) devices.push_back(std::move(c));
    devices.push_back(nullable("accepted", "INTEGER"));
    devices.push_back(nullable("rejected", "INTEGER"));
    devices.push_back(timestamp());
    t.push_back({"stats_devices", devices, {}});

    std::vector<ColumnDef> change{col("status", "INTEGER"), col("ip_addr", "TEXT"), nullable("password", "TEXT")};
    for (ColumnDef& c : stratum_columns(false)) change.push_back(std::move(c));
    change.push_back(timestamp());
    t.push_back({"jobs_changeconfig", change, {}});
    return t;
}

// Identifiers are double-quoted, which keeps names like "key" and "timestamp" from being read as
// SQL words.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// Adds one index per unique or foreign-key column, named table_column, for example the unique
// "settings_key" or the plain "stats_elmeter_elmeter_id". The extra indexes follow.
std::vector<IndexDef> TableDef::indexes() const {
    std::vector<IndexDef> out;
    for (const ColumnDef& c : columns)
        if (c.unique || c.foreign_key) out.push_back(IndexDef{name + "_" + c.name, {c.name}, c.unique});
    out.insert(out.end(), extra_indexes.begin(), extra_indexes.end());
    return out;
}

std::string TableDef::create_table_sql() const {
    // The `id` primary key is always added first, so column definitions never list it.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(name) + " (\"id\" INTEGER NOT NULL PRIMARY KEY";
    for (const ColumnDef& c : columns) {
        sql += ", " + quoted(c.name) + " " + c.type;
        if (!c.nullable) sql += " NOT NULL";
        if (c.check) sql += " CHECK (" + *c.check + ")";
    }
    // Table-level FOREIGN KEY clauses come after all column definitions, as SQL requires. For
    // example, stats_elmeter ends with FOREIGN KEY ("elmeter_id") REFERENCES "elmeters" ("id") ON
    // DELETE CASCADE.
    for (const ColumnDef& c : columns)
        if (c.foreign_key)
            sql += ", FOREIGN KEY (" + quoted(c.name) + ") REFERENCES " + quoted(c.foreign_key->table) +
                   " (\"id\") ON DELETE " + c.foreign_key->on_delete;
    sql += ")";
    return sql;
}

// Linear search by exact name; returns null when the column is absent, which
// DevicesHandler::create treats as an error.
const ColumnDef* TableDef::column(std::string_view column_name) const {
    for (const ColumnDef& c : columns)
        if (c.name == column_name) return &c;
    return nullptr;
}

const std::vector<TableDef>& schema_tables() {
    // Built on first use; C++ makes this static's initialisation thread-safe, and every later call
    // returns the same vector.
    static const std::vector<TableDef> tables = build_tables();
    return tables;
}

const TableDef& table_def(std::string_view name) {
    for (const TableDef& t : schema_tables())
        if (t.name == name) return t;
    // An unknown name throws rather than returning an empty description.
    throw std::out_of_range("unknown table " + std::string(name));
}

// IF NOT EXISTS makes a rerun harmless. It also means that an existing table never receives
// columns added here later.
void create_schema(SQLite::Database& db) {
    for (const TableDef& table : schema_tables()) {
        db.exec(table.create_table_sql());
        for (const IndexDef& index : table.indexes()) {
            std::string sql = std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                              quoted(index.name) + " ON " + quoted(table.name) + " (";
            for (std::size_t i = 0; i < index.columns.size(); ++i)
                sql += (i ? ", " : "") + quoted(index.columns[i]);
            sql += ")";
            db.exec(sql);
        }
    }
}

}  // namespace kelvan::database
