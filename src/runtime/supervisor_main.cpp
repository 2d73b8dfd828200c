#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "runtime/supervisor.hpp"
#include "utils/password.hpp"
#include "utils/paths.hpp"

namespace kelvan::runtime {

int supervisor_main(int argc, char** argv) {
    bool auto_mode = false;
    for (int i = 1; i < argc; ++i) auto_mode = auto_mode || std::string_view(argv[i]) == "--auto";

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
    options.config_step = [auto_mode] {
        (void)auto_mode;
        return true;
    };
    return run_supervisor(process_table(), options);
}

}  // namespace kelvan::runtime
