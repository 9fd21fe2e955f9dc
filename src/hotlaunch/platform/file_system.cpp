#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::platform {

std::string PathRoot(std::string_view path) {
  return !path.empty() && path.front() == '/' ? "/" : "";
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

void FileSystem::WriteFileAtomically(std::string_view path, std::string_view bytes) {
  const std::string temp = std::string(path) + ".writing";
  try {
    DeleteFile(temp);  // a leftover of a crash would be appended to
    std::unique_ptr<WritableFile> file = OpenAppend(temp);
    file->Write(bytes);
    file->Sync();
    file->Close();
    MoveFile(temp, path);
  } catch (...) {
    try {
      DeleteFile(temp);
    } catch (...) {
    }
    throw;
  }
  std::string folder = FolderOf(path);
  SyncFolder(folder.empty() ? "." : folder);
}

}  // namespace hotlaunch::platform
