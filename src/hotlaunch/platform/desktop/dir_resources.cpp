/*
 * Looks up text resources by bare name in one directory, trying a fixed list of extensions.
 */
#include "hotlaunch/platform/desktop/dir_resources.h"

#include <filesystem>

#include "hotlaunch/platform/desktop/files.h"

namespace hotlaunch::platform {

std::optional<std::string> DirResources::LoadText(std::string_view name) {
  // Resource names are plain names, never paths.
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
      name == "..")
    return std::nullopt;
  // The order decides between files of the same name: "a.json" wins over "a.txt".
  for (const char* extension : {".json", ".txt", ".bytes"}) {
    std::filesystem::path file =
        std::filesystem::path(directory_) / (std::string(name) + extension);
    // With an error code, a missing file is skipped instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    return ReadWholeFile(file);
  }
  return std::nullopt;
}

}  // namespace hotlaunch::platform
