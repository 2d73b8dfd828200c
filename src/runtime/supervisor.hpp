#pragma once

namespace kelvan::runtime {

// The agent's entry: starts the nine processes, watches them and stops them on a signal.
// Returns the process exit status.
int supervisor_main(int argc, char** argv);

}  // namespace kelvan::runtime
