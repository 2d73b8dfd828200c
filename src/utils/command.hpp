#pragma once
// Runs a program with a fixed argument vector (posix_spawn, PATH search, no shell) and
// waits for it. Blocking: never call it on a thread that serves others (an I/O loop).
#include <string>
#include <vector>

namespace kelvan::utils {

// The program's exit status (128 + signal number when a signal ended it). Throws
// std::system_error when the program cannot be started (missing, not executable).
int run_command(const std::vector<std::string>& argv);

}  // namespace kelvan::utils
