#pragma once
// The states a miner record can be in. The text value is what is stored in Redis and shown
// to operators, so it is part of the record's persistent form.
#include <optional>
#include <string_view>

namespace kelvan::models {

enum class MinerStatus {
    PROCESSING,  // a job command is running on the miner
    STABLE,
    SLEEP,
    ERROR,
    WARNING,
    OFFLINE,
    TUNING,  // declared for completeness; nothing assigns it
};

std::string_view to_string(MinerStatus status);
// nullopt for a text outside the enumeration.
std::optional<MinerStatus> miner_status_from_string(std::string_view text);

}  // namespace kelvan::models
