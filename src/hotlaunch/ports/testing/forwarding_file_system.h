#pragma once
// A file system that hands every call to a target, so that a test double derives from it
// and overrides only the calls it cares about (every call: one it left out would reach the
// default of FileSystem instead, and the test would run other code than a host does). It does not
// own the target, which must outlive it; a host can own a wrapper while the test keeps the file
// system behind it (to look at it, or to hand it to the next host after a simulated crash).
#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::platform::testing {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}
  // A wrapper around a wrapper forwards to it; it is never a copy of it (which would
  // forward past it, to its target).
  explicit ForwardingFileSystem(ForwardingFileSystem& target) : target_(target) {}
  ForwardingFileSystem(const ForwardingFileSystem&) = delete;
  ForwardingFileSystem& operator=(const ForwardingFileSystem&) = delete;

  FileSystem& target() const { return target_; }

  bool FileExists(std::string_view path) override { return target_.FileExists(path); }
  int64_t FileLength(std::string_view path) override { return target_.FileLength(path); }
  std::optional<std::string> ReadFile(std::string_view path) override {
    return target_.ReadFile(path);
  }
  bool ReadPieces(std::string_view path, size_t pieceSize,
                  const std::function<void(std::string_view)>& piece) override {
    return target_.ReadPieces(path, pieceSize, piece);
  }
  void DeleteFile(std::string_view path) override { target_.DeleteFile(path); }
  void MoveFile(std::string_view from, std::string_view to) override { target_.MoveFile(from, to); }
  void CreateFolders(std::string_view folder) override { target_.CreateFolders(folder); }
  std::unique_ptr<WritableFile> OpenAppend(std::string_view path) override {
    return target_.OpenAppend(path);
  }
  std::unique_ptr<WritableFile> OpenEmpty(std::string_view path) override {
    return target_.OpenEmpty(path);
  }
  void SyncFolder(std::string_view folder) override { target_.SyncFolder(folder); }
  void SyncDisk(std::string_view path) override { target_.SyncDisk(path); }
  void RemoveFolder(std::string_view folder) override { target_.RemoveFolder(folder); }
  std::vector<std::string> ListDrives() override { return target_.ListDrives(); }
  std::optional<int64_t> FreeSpace(std::string_view path) override {
    return target_.FreeSpace(path);
  }
  bool IsSymbolicLink(std::string_view path) override { return target_.IsSymbolicLink(path); }
  bool SafeFromAnyThread() const override { return target_.SafeFromAnyThread(); }
  std::unique_ptr<ReadMapping> MapForReading(std::string_view path) override {
    return target_.MapForReading(path);
  }
  std::unique_ptr<WriteMapping> MapNewFile(std::string_view path, size_t size) override {
    return target_.MapNewFile(path, size);
  }

 private:
  FileSystem& target_;
};

}  // namespace hotlaunch::platform::testing
