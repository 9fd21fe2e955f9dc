#pragma once
// The POSIX file system, and the same operations as free functions for desktop programs
// (the CLI tools, tests) that run outside an engine.
#include <filesystem>
#include <string>

#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::platform {

class PosixFileSystem : public FileSystem {
 public:
  bool FileExists(std::string_view path) override;
  int64_t FileLength(std::string_view path) override;
  std::optional<std::string> ReadFile(std::string_view path) override;
  bool ReadPieces(std::string_view path, size_t pieceSize,
                  const std::function<void(std::string_view)>& piece) override;
  void DeleteFile(std::string_view path) override;
  void MoveFile(std::string_view from, std::string_view to) override;
  void CreateFolders(std::string_view folder) override;
  std::unique_ptr<WritableFile> OpenAppend(std::string_view path) override;
  std::unique_ptr<WritableFile> OpenEmpty(std::string_view path) override;
  void SyncFolder(std::string_view folder) override;
  void SyncDisk(std::string_view path) override;
  void RemoveFolder(std::string_view folder) override;
  std::vector<std::string> ListDrives() override;
  std::optional<int64_t> FreeSpace(std::string_view path) override;
  bool IsSymbolicLink(std::string_view path) override;
  bool SafeFromAnyThread() const override { return true; }  // system calls, no state
  std::unique_ptr<ReadMapping> MapForReading(std::string_view path) override;
  std::unique_ptr<WriteMapping> MapNewFile(std::string_view path, size_t size) override;
};

// The one shared instance behind the free functions below.
PosixFileSystem& HostFileSystem();

inline bool FileExists(std::string_view path) {
  return HostFileSystem().FileExists(path);
}
inline int64_t FileLength(std::string_view path) {
  return HostFileSystem().FileLength(path);
}
inline std::optional<std::string> ReadFile(std::string_view path) {
  return HostFileSystem().ReadFile(path);
}
inline void DeleteFile(std::string_view path) {
  HostFileSystem().DeleteFile(path);
}
inline void MoveFile(std::string_view from, std::string_view to) {
  HostFileSystem().MoveFile(from, to);
}
inline void CreateFolders(std::string_view folder) {
  HostFileSystem().CreateFolders(folder);
}
inline void WriteFileAtomically(std::string_view path, std::string_view bytes) {
  HostFileSystem().WriteFileAtomically(path, bytes);
}
// The file's bytes; std::runtime_error naming the file when it is missing or unreadable.
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace hotlaunch::platform
