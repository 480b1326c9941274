// New GUID texts for row ids.
#pragma once

#include <string>

namespace pv {
// A random (version 4) GUID as upper-case text without braces.
std::string NewGuidText();
}  // namespace pv
