#include "runtime/supervisor.hpp"

namespace kelvan::runtime {

int supervisor_main(int, char**) { return 0; }

}  // namespace kelvan::runtime
