#pragma once
// Randomness from the operating system.
#include <string>

namespace hotlaunch::platform {

// A random (version 4) GUID in its 36-character form: 32 lowercase hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by hyphens.
std::string NewGuid();

}  // namespace hotlaunch::platform
