/*
 * Pins the model types apart from JSON: the defaults of fresh records, the registry that maps each
 * `ErrorCode` to a name, a message and a severity, the string conversions of the enums, and the
 * failure types' default messages and inheritance. The registry test also checks completeness
 * against `ALL_ERROR_CODES`, so a code added there but not listed here fails.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "models/error_registry.hpp"
#include "models/errors.hpp"
#include "models/miner_data.hpp"
#include "models/miner_status.hpp"

namespace kelvan::models {
namespace {

// Lists and optionals start empty, while board and pool counters and flags start at zero or false.
// These are the values a fresh record carries into the JSON writer.
TEST(MinerRecords, NewRecordsHaveTheirDefaults) {
    MinerDataModel record;
    EXPECT_TRUE(record.errors.empty());
    EXPECT_TRUE(record.fans.empty());
    EXPECT_TRUE(record.hashboards.empty());
    EXPECT_TRUE(record.pools.empty());
    EXPECT_FALSE(record.status.has_value());
    EXPECT_FALSE(record.config.has_value());

    HashboardData board;
    EXPECT_EQ(board.expected_chips, 0);
    EXPECT_FALSE(board.missing);
    EXPECT_FALSE(board.tuned.has_value());

    PoolData pool;
    EXPECT_EQ(pool.accepted, 0);
    EXPECT_EQ(pool.rejected, 0);
    EXPECT_EQ(pool.get_failures, 0);
    EXPECT_EQ(pool.remote_failures, 0);
    EXPECT_FALSE(pool.active);
    EXPECT_FALSE(pool.alive);
    EXPECT_EQ(pool.index, 0);
    EXPECT_TRUE(ConfigData{}.pools.empty());
}

// One expected registry row: the code, its upper-case name, its message text and its severity.
struct CodeCase {
    ErrorCode code;
    const char* name;
    const char* message;
    ErrorLevel level;
};

TEST(ErrorRegistry, EveryCodeHasItsNameMessageAndSeverity) {
    const CodeCase cases[] = {
        {ErrorCode::HASHRATE_ZERO, "HASHRATE_ZERO", "Hashrate нулевой", ErrorLevel::ERROR},
        {ErrorCode::HASHRATE_MAX_LOW, "HASHRATE_MAX_LOW", "Hashrate менее 50% от ожидаемого", ErrorLevel::ERROR},
        {ErrorCode::HASHRATE_LOW, "HASHRATE_LOW", "Hashrate менее 80% от ожидаемого", ErrorLevel::WARNING},
        {ErrorCode::HASHBOARDS_MISSING, "HASHBOARDS_MISSING", "Hashboards меньше ожидаемого", ErrorLevel::ERROR},
        {ErrorCode::CHIPS_MISSING, "CHIPS_MISSING", "Чипов меньше ожидаемого", ErrorLevel::ERROR},
        {ErrorCode::POOLS_EMPTY, "POOLS_EMPTY", "Пулы не настроены (должен быть хотя бы 1)", ErrorLevel::ERROR},
        {ErrorCode::MAC_MISSING, "MAC_MISSING", "MAC-адрес не получен", ErrorLevel::ERROR},
        {ErrorCode::WATTAGE_OVER_LIMIT, "WATTAGE_OVER_LIMIT", "Потребляемая мощность выше установленного лимита",
         ErrorLevel::WARNING},
        {ErrorCode::FANS_MISSING, "FANS_MISSING", "Вентиляторов меньше ожидаемого", ErrorLevel::ERROR},
        {ErrorCode::FIRMWARE_MISSING, "FIRMWARE_MISSING", "Версия прошивки не получена", ErrorLevel::ERROR},
        {ErrorCode::IP_MISSING, "IP_MISSING", "IP-адрес не указан", ErrorLevel::ERROR},
    };
    // `ASSERT` stops the test at once if the table and the registry differ in length. That way a
    // newly added code cannot pass the loop below unnoticed.
    ASSERT_EQ(std::size(cases), ALL_ERROR_CODES.size());
    std::set<ErrorCode> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.insert(c.code);
        EXPECT_EQ(to_string(c.code), c.name);
        EXPECT_EQ(error_code_from_string(c.name), c.code);
        EXPECT_EQ(ERROR_MESSAGES[c.code], c.message);
        EXPECT_EQ(ERROR_SEVERITY[c.code], c.level);
    }
    // The set catches a row that repeats a code. With a duplicate, the table still has the right
    // length but `seen` comes out smaller, and the next loop names each registry code that the
    // table missed.
    EXPECT_EQ(seen.size(), ALL_ERROR_CODES.size());
    for (ErrorCode code : ALL_ERROR_CODES) EXPECT_TRUE(seen.count(code)) << to_string(code);
}

// Every code except these two has severity `ERROR`. The test fails if any other code becomes a
// warning, or if either of these two stops being one.
TEST(ErrorRegistry, OnlyLowHashrateAndWattageAreWarnings) {
    std::set<std::string_view> warnings;
    for (ErrorCode code : ALL_ERROR_CODES) {
        if (ERROR_SEVERITY[code] == ErrorLevel::WARNING) warnings.insert(to_string(code));
    }
    EXPECT_EQ(warnings, (std::set<std::string_view>{"HASHRATE_LOW", "WATTAGE_OVER_LIMIT"}));
}

TEST(Enumerations, TextValuesConvertBothWays) {
    const std::pair<MinerStatus, const char*> statuses[] = {
        {MinerStatus::PROCESSING, "processing"}, {MinerStatus::STABLE, "stable"},
        {MinerStatus::SLEEP, "sleep"},           {MinerStatus::ERROR, "error"},
        {MinerStatus::WARNING, "warning"},       {MinerStatus::OFFLINE, "offline"},
        {MinerStatus::TUNING, "tuning"},
    };
    for (const auto& [status, text] : statuses) {
        EXPECT_EQ(to_string(status), text);
        EXPECT_EQ(miner_status_from_string(text), status);
    }
    // Parsing is exact and case-sensitive. `"OFFLINE"` and the empty string both give `nullopt`,
    // and error codes likewise match only their upper-case names, so `"hashrate_zero"` is refused.
    EXPECT_EQ(miner_status_from_string("OFFLINE"), std::nullopt);
    EXPECT_EQ(miner_status_from_string(""), std::nullopt);
    EXPECT_EQ(to_string(ErrorLevel::ERROR), "error");
    EXPECT_EQ(to_string(ErrorLevel::WARNING), "warning");
    EXPECT_EQ(error_level_from_string("warning"), ErrorLevel::WARNING);
    EXPECT_EQ(error_level_from_string("critical"), std::nullopt);
    EXPECT_EQ(error_code_from_string("hashrate_zero"), std::nullopt);
}

// An empty message counts as no message, so `CommandError("")` also reports the default text. Only
// a non-empty argument replaces the default.
TEST(FailureKinds, EmptyMessageReadsTheDefaultText) {
    EXPECT_STREQ(CommandError().what(), "The command failed");
    EXPECT_STREQ(CommandError("").what(), "The command failed");
    EXPECT_STREQ(PingFailureError().what(), "Ping failed");
    EXPECT_STREQ(MinerDataError().what(), "Ошибка при получении данных с майнера");
    EXPECT_STREQ(DuplicateJobError().what(), "Задача уже существует и ещё не выполнена");
    EXPECT_STREQ(CommandError("нет связи").what(), "нет связи");
    EXPECT_STREQ(DuplicateJobError("повтор").what(), "повтор");
}

// The `catch` clause takes a `const CommandError&`, so it matches only if `DuplicateJobError`
// publicly derives from `CommandError`. `what()` must still return the derived type's own default
// text.
TEST(FailureKinds, DuplicateJobIsTakenByACommandErrorHandler) {
    try {
        throw DuplicateJobError();
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "Задача уже существует и ещё не выполнена");
        return;
    }
    FAIL() << "DuplicateJobError escaped a CommandError handler";
}

}  // namespace
}  // namespace kelvan::models
