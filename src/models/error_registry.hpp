#pragma once
// The agent's own catalogue of miner faults. The status analysis takes every message and
// severity from here, so that the texts operators see are defined in exactly one place.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvan::models {

enum class ErrorLevel {
    ERROR,    // the device does not work, or works very badly
    WARNING,  // not critical, needs attention
};

std::string_view to_string(ErrorLevel level);
std::optional<ErrorLevel> error_level_from_string(std::string_view text);

// Each code's text value is its own name ("HASHRATE_ZERO").
enum class ErrorCode {
    HASHRATE_ZERO,
    HASHRATE_MAX_LOW,
    HASHRATE_LOW,
    HASHBOARDS_MISSING,
    CHIPS_MISSING,
    POOLS_EMPTY,
    MAC_MISSING,
    WATTAGE_OVER_LIMIT,
    FANS_MISSING,
    FIRMWARE_MISSING,
    IP_MISSING,
};

inline constexpr std::size_t ERROR_CODE_COUNT = 11;
inline constexpr std::array<ErrorCode, ERROR_CODE_COUNT> ALL_ERROR_CODES{
    ErrorCode::HASHRATE_ZERO,      ErrorCode::HASHRATE_MAX_LOW, ErrorCode::HASHRATE_LOW,
    ErrorCode::HASHBOARDS_MISSING, ErrorCode::CHIPS_MISSING,    ErrorCode::POOLS_EMPTY,
    ErrorCode::MAC_MISSING,        ErrorCode::WATTAGE_OVER_LIMIT, ErrorCode::FANS_MISSING,
    ErrorCode::FIRMWARE_MISSING,   ErrorCode::IP_MISSING,
};

std::string_view to_string(ErrorCode code);
std::optional<ErrorCode> error_code_from_string(std::string_view text);

// A table with exactly one value per ErrorCode; lookups are total by construction.
template <class Value>
class ErrorCodeTable {
public:
    constexpr explicit ErrorCodeTable(std::array<Value, ERROR_CODE_COUNT> values) : values_(values) {}
    constexpr const Value& operator[](ErrorCode code) const {
        return values_[static_cast<std::size_t>(code)];
    }
    constexpr const Value& at(ErrorCode code) const { return (*this)[code]; }
    static constexpr std::size_t size() { return ERROR_CODE_COUNT; }

private:
    std::array<Value, ERROR_CODE_COUNT> values_;
};

// Values are listed in the declaration order of ErrorCode.
inline constexpr ErrorCodeTable<std::string_view> ERROR_MESSAGES{{
    "Hashrate нулевой",
    "Hashrate менее 50% от ожидаемого",
    "Hashrate менее 80% от ожидаемого",
    "Hashboards меньше ожидаемого",
    "Чипов меньше ожидаемого",
    "Пулы не настроены (должен быть хотя бы 1)",
    "MAC-адрес не получен",
    "Потребляемая мощность выше установленного лимита",
    "Вентиляторов меньше ожидаемого",
    "Версия прошивки не получена",
    "IP-адрес не указан",
}};

inline constexpr ErrorCodeTable<ErrorLevel> ERROR_SEVERITY{{
    ErrorLevel::ERROR,    // HASHRATE_ZERO
    ErrorLevel::ERROR,    // HASHRATE_MAX_LOW
    ErrorLevel::WARNING,  // HASHRATE_LOW
    ErrorLevel::ERROR,    // HASHBOARDS_MISSING
    ErrorLevel::ERROR,    // CHIPS_MISSING
    ErrorLevel::ERROR,    // POOLS_EMPTY
    ErrorLevel::ERROR,    // MAC_MISSING
    ErrorLevel::WARNING,  // WATTAGE_OVER_LIMIT
    ErrorLevel::ERROR,    // FANS_MISSING
    ErrorLevel::ERROR,    // FIRMWARE_MISSING
    ErrorLevel::ERROR,    // IP_MISSING
}};

}  // namespace kelvan::models
