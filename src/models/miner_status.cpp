/*
 * Maps each MinerStatus to its stored text through one table, scanned linearly in both directions.
 * to_string gives "unknown" for a value missing from the table. miner_status_from_string needs an
 * exact, case-sensitive match and otherwise returns nullopt.
 */
#include "models/miner_status.hpp"

#include <array>
#include <utility>

namespace kelvan::models {
namespace {

// One table drives both directions, so a status added here gets its text and its parsing together.
constexpr std::array<std::pair<MinerStatus, std::string_view>, 7> STATUS_TEXTS{{
    {MinerStatus::PROCESSING, "processing"},
    {MinerStatus::STABLE, "stable"},
    {MinerStatus::SLEEP, "sleep"},
    {MinerStatus::ERROR, "error"},
    {MinerStatus::WARNING, "warning"},
    {MinerStatus::OFFLINE, "offline"},
    {MinerStatus::TUNING, "tuning"},
}};

}  // namespace

std::string_view to_string(MinerStatus status) {
    for (const auto& [member, text] : STATUS_TEXTS) {
        if (member == status) return text;
    }
    return "unknown";
}

std::optional<MinerStatus> miner_status_from_string(std::string_view text) {
    for (const auto& [member, value] : STATUS_TEXTS) {
        if (value == text) return member;
    }
    return std::nullopt;
}

}  // namespace kelvan::models
