/*
 * Program entry: the runtime supervisor runs everything and supplies the exit code.
 */
#include "runtime/supervisor.hpp"

int main(int argc, char** argv) { return kelvan::runtime::supervisor_main(argc, argv); }
