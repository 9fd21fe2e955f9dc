/*
 * Replaces storage files whole, creating their folders first, either durably or through a
 * ".writing" file renamed into place, and looks for symbolic links among a name's folders.
 */
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

void StateFiles::Write(std::string_view name, std::string_view bytes) const {
  const std::string path = PathOf(name);
  files_.CreateFolders(platform::FolderOf(path));
  files_.WriteFileAtomically(path, bytes);
}

std::optional<std::string> StateFiles::LinkOnTheWay(std::string_view name) const {
  // For "a/b/c" this tests "a", then "a/b"; the last part itself is not tested.
  for (size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    std::string folder = PathOf(name.substr(0, slash));
    if (files_.IsSymbolicLink(folder)) return folder;
  }
  return std::nullopt;
}

void StateFiles::WriteUnsynced(std::string_view name, std::string_view bytes) const {
  const std::string path = PathOf(name);
  const std::string temp = path + ".writing";
  files_.CreateFolders(platform::FolderOf(path));
  try {
    std::unique_ptr<platform::WritableFile> file = files_.OpenEmpty(temp);
    file->Write(bytes);
    file->Close();
    files_.MoveFile(temp, path);
  } catch (...) {
    // A failing delete is swallowed so that the rethrow below still carries the error that stopped
    // the write.
    try {
      files_.DeleteFile(temp);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace hotlaunch::update
