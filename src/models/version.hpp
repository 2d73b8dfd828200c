#pragma once
#include <string_view>

namespace kelvan::models {

// The agent's single version: the supervisor's first log line and the version endpoint.
std::string_view version();

}  // namespace kelvan::models
