/*
 * Reads a whole file in binary mode through a string stream and throws when it cannot be opened or
 * read.
 */
#include "platform/desktop/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hotlaunch::platform {

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::ostringstream bytes;
  // An empty file sets only the failbit of bytes, so it is returned as an empty string.
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return std::move(bytes).str();
}

}  // namespace hotlaunch::platform
