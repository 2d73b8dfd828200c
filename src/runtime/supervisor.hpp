#pragma once
// The agent's supervisor: starts the processes of the agent in a fixed order, waits for
// the web server's port before anything else (every logger streams to it), checks the
// configuration once, logs which processes are alive, and stops them all on SIGINT or
// SIGTERM. It restarts nothing and exchanges no data with the processes.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kelvan::runtime {

// One row of the process table. entry runs in the forked child; its result is the
// child's exit status.
struct ProcessEntry {
    std::string display_key;   // used in the status lines only
    std::string process_name;  // the OS-visible name and the name every log line carries
    std::function<int()> entry;
};

struct SupervisorOptions {
    std::string host = "localhost";
    unsigned short port = 80;
    std::chrono::milliseconds connect_timeout{1000};
    int connect_attempts = 20;
    std::chrono::milliseconds retry_pause{1000};
    std::chrono::milliseconds config_pause{2000};
    std::chrono::milliseconds start_pause{500};
    // How long a stop waits for the children to end before it kills the stragglers.
    std::chrono::milliseconds stop_grace{5000};
    // The configuration step: true on success, false on a quiet failure; may throw.
    std::function<bool()> config_step;
};

// True as soon as one TCP connection to host:port succeeds; false after the last failed
// attempt. Each attempt has its own connect time-out; failed attempts are followed by
// retry_pause.
bool wait_for_port(const std::string& host, unsigned short port, std::chrono::milliseconds timeout,
                   int attempts, std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

// Runs the whole start-up, then waits for the children. Must be called in a process
// whose signal handling it may take over (the supervisor's own). Returns the exit status.
int run_supervisor(const std::vector<ProcessEntry>& table, const SupervisorOptions& options);

// The nine processes of the agent, in start order.
std::vector<ProcessEntry> process_table();

// The agent's entry: the production table and timings, `--auto` read from argv.
int supervisor_main(int argc, char** argv);

}  // namespace kelvan::runtime
