/*
 * Returns the agent's version text from a single string literal.
 */
#include "models/version.hpp"

namespace kelvan::models {

std::string_view version() { return "0.2.8-rc-18"; }

}  // namespace kelvan::models
