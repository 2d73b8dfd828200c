#include "config/module_logger.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace kelvan::config {

logging::Logger module_logger(const std::string& name) {
    // Guards the cache of this process's loggers of this folder, keyed by name.
    static std::mutex mutex;
    static std::map<std::string, std::pair<pid_t, logging::Logger>> loggers;
    std::lock_guard lock(mutex);
    auto& entry = loggers[name];
    if (!entry.second || entry.first != ::getpid()) {
        entry.second = logging::setup_logger(name);
        entry.first = ::getpid();
    }
    return entry.second;
}

}  // namespace kelvan::config
