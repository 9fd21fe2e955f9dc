#include "platform/file_system.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace hotlaunch::platform {

namespace fs = std::filesystem;

std::string PathRoot(std::string_view path) {
  return fs::path(path).root_path().string();
}

std::string FolderOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

void CreateFolders(std::string_view folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec)
    throw std::runtime_error("cannot create folder " + std::string(folder) + ": " + ec.message());
  if (!fs::is_directory(fs::path(folder), ec))
    throw std::runtime_error("cannot create folder " + std::string(folder) + ": not a folder");
}

std::vector<std::string> ListDrives() {
  // /proc/self/mounts: device, mount point (spaces escaped as \040), type, options, …
  std::vector<std::string> drives;
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, rest;
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    std::string decoded;
    for (size_t i = 0; i < mountPoint.size(); ++i) {
      if (mountPoint[i] == '\\' && i + 3 < mountPoint.size()) {
        decoded += static_cast<char>(std::stoi(mountPoint.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += mountPoint[i];
      }
    }
    drives.push_back(std::move(decoded));
  }
  if (drives.empty()) drives.push_back("/");  // no /proc: the root is always there
  return drives;
}

}  // namespace hotlaunch::platform
