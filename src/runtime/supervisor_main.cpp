#include <cstdio>
#include <cstdlib>
#include <exception>

#include "config/config_handler.hpp"
#include "config/config_initialize.hpp"
#include "runtime/supervisor.hpp"
#include "utils/password.hpp"
#include "utils/paths.hpp"

namespace kelvan::runtime {

int supervisor_main(int argc, char** argv) {
    const bool auto_mode = config::has_auto_flag(argc, argv);

    SupervisorOptions options;
    try {
        options.port = utils::http_port();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // The loggers of every child authenticate their Socket.IO stream with this token;
    // it lives only as long as this run of the agent.
    ::setenv("KELVAN_INTERNAL_TOKEN", utils::random_token(40).c_str(), 1);
    options.config_step = [auto_mode] { return config::config_initialize(auto_mode); };
    return run_supervisor(process_table(), options);
}

}  // namespace kelvan::runtime
