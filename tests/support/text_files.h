#pragma once
// Whole files for the tests: written with their folders, read whole (empty when missing).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hotlaunch::testsupport {

inline void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace hotlaunch::testsupport
