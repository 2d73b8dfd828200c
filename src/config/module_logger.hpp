#pragma once
// The loggers of this folder's classes. Handlers are built for every endpoint call and
// every read-modify-write cycle, so the logger is made once per process and reused;
// a forked child makes its own (its parent's stream thread does not survive the fork).
#include <string>

#include "logging/logger.hpp"

namespace kelvan::config {

logging::Logger module_logger(const std::string& name);

}  // namespace kelvan::config
