#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

void StateFiles::Write(std::string_view name, std::string_view bytes) {
  const std::string path = PathOf(name);
  files_.CreateFolders(platform::FolderOf(path));
  files_.WriteFileAtomically(path, bytes);
}

}  // namespace hotlaunch::update
