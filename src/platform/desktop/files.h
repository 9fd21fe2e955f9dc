#pragma once
// Whole-file helpers of the desktop implementations.
#include <filesystem>
#include <string>

namespace hotlaunch::platform {

// The file's bytes; std::runtime_error naming the file when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace hotlaunch::platform
