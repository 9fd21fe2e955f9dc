#pragma once
// The state files the update pass keeps in storage ("ver.txt", the manifests, the
// temporary list), reached through the engine's file system. Names are relative to the
// storage folder; errors are the file system's (std::runtime_error naming the path).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::update {

class StateFiles {
 public:
  // `root` is the storage folder with its trailing "/".
  StateFiles(platform::FileSystem& files, std::string root)
      : files_(files), root_(std::move(root)) {}

  std::string PathOf(std::string_view name) const { return root_ + std::string(name); }
  platform::FileSystem& files() const { return files_; }
  bool Exists(std::string_view name) { return files_.FileExists(PathOf(name)); }
  // The file's length, or -1 when there is no such file.
  int64_t Length(std::string_view name) { return files_.FileLength(PathOf(name)); }
  // The whole file, or nothing when it does not exist.
  std::optional<std::string> Read(std::string_view name) { return files_.ReadFile(PathOf(name)); }
  // Replaces the file so that a crash or power loss leaves the old or the new content.
  void Write(std::string_view name, std::string_view bytes);
  // Replaces the file in one step (a crash leaves the old or the new content) without
  // syncing: after a power loss it may hold neither whole, until a SyncDisk.
  void WriteUnsynced(std::string_view name, std::string_view bytes);
  // Renames `from` onto `to` in one step.
  void Promote(std::string_view from, std::string_view to) {
    files_.MoveFile(PathOf(from), PathOf(to));
  }
  void Remove(std::string_view name) { files_.DeleteFile(PathOf(name)); }
  std::unique_ptr<platform::WritableFile> Append(std::string_view name) {
    return files_.OpenAppend(PathOf(name));
  }
  // The first folder between the root and `name` that is a symbolic link, if any: nothing
  // is written, moved or deleted through one.
  std::optional<std::string> LinkOnTheWay(std::string_view name) const;
  // Makes the names in the storage folder durable.
  void SyncNames() { files_.SyncFolder(root_.empty() ? "." : root_); }
  // Makes everything written to storage's disk durable, in every folder.
  void SyncDisk() { files_.SyncDisk(root_.empty() ? "." : root_); }

 private:
  platform::FileSystem& files_;
  std::string root_;
};

}  // namespace hotlaunch::update
