#pragma once
// Files compiled into the command (cmake/embed_files.cmake writes their source).
#include <string_view>
#include <vector>

namespace hotlaunch::tools {

struct EmbeddedFile {
  const char* path;  // relative, "/" separated
  std::string_view bytes;
};

// examples/sample-game, which `hotlaunch init` writes as a new project's game.
const std::vector<EmbeddedFile>& SampleGameFiles();

}  // namespace hotlaunch::tools
