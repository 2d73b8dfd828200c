/*
 * Converts fault levels and fault codes to and from their text names.
 */
#include "models/error_registry.hpp"

namespace kelvan::models {
namespace {

// The array is indexed by each code's numeric value, so the names must follow ErrorCode's
// declaration order.
constexpr std::array<std::string_view, ERROR_CODE_COUNT> CODE_NAMES{
    "HASHRATE_ZERO",      "HASHRATE_MAX_LOW", "HASHRATE_LOW",       "HASHBOARDS_MISSING",
    "CHIPS_MISSING",      "POOLS_EMPTY",      "MAC_MISSING",        "WATTAGE_OVER_LIMIT",
    "FANS_MISSING",       "FIRMWARE_MISSING", "IP_MISSING",
};

}  // namespace

std::string_view to_string(ErrorLevel level) {
    // Any level other than WARNING prints as "error".
    return level == ErrorLevel::WARNING ? "warning" : "error";
}

std::optional<ErrorLevel> error_level_from_string(std::string_view text) {
    if (text == "error") return ErrorLevel::ERROR;
    if (text == "warning") return ErrorLevel::WARNING;
    return std::nullopt;
}

std::string_view to_string(ErrorCode code) { return CODE_NAMES[static_cast<std::size_t>(code)]; }

std::optional<ErrorCode> error_code_from_string(std::string_view text) {
    // The scan over the eleven codes is linear and case-sensitive: "HASHRATE_LOW" gives that code,
    // while "hashrate_low" gives none.
    for (ErrorCode code : ALL_ERROR_CODES) {
        if (to_string(code) == text) return code;
    }
    return std::nullopt;
}

}  // namespace kelvan::models
