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

// The names of the state files, relative to the storage folder.
struct StateNames {
  static constexpr std::string_view kServerList = "dllfiles.txt";       // as fetched
  static constexpr std::string_view kLocalList = "updatedllfiles.txt";  // the recorded release's
  static constexpr std::string_view kTempList = "tempdllfiles.txt";     // what a pass staged
  static constexpr std::string_view kServerVersion = "updatever.txt";   // as fetched
  static constexpr std::string_view kLocalVersion = "ver.txt";          // the recorded release
  static constexpr std::string_view kStagingFolder = "staging";         // a new release's files
  static constexpr std::string_view kRollbackFolder = "rollback";       // the previous release's
};

class StateFiles {
 public:
  // `root` is the storage folder with its trailing "/".
  StateFiles(platform::FileSystem& files, std::string root)
      : files_(files), root_(std::move(root)) {}

  std::string PathOf(std::string_view name) const { return root_ + std::string(name); }
  platform::FileSystem& files() const { return files_; }
  bool Exists(std::string_view name) const { return files_.FileExists(PathOf(name)); }
  // The file's length, or -1 when there is no such file.
  int64_t Length(std::string_view name) const { return files_.FileLength(PathOf(name)); }
  // The whole file, or nothing when it does not exist.
  std::optional<std::string> Read(std::string_view name) const {
    return files_.ReadFile(PathOf(name));
  }
  // Replaces the file so that a crash or power loss leaves the old or the new content.
  void Write(std::string_view name, std::string_view bytes) const;
  // Replaces the file in one step (a crash leaves the old or the new content) without
  // syncing: after a power loss it may hold neither whole, until a SyncDisk.
  void WriteUnsynced(std::string_view name, std::string_view bytes) const;
  // Renames `from` onto `to` in one step.
  void Promote(std::string_view from, std::string_view to) const {
    files_.MoveFile(PathOf(from), PathOf(to));
  }
  void Remove(std::string_view name) const { files_.DeleteFile(PathOf(name)); }
  std::unique_ptr<platform::WritableFile> Append(std::string_view name) const {
    return files_.OpenAppend(PathOf(name));
  }
  // The first folder between the root and `name` that is a symbolic link, if any: nothing
  // is written, moved or deleted through one.
  std::optional<std::string> LinkOnTheWay(std::string_view name) const;
  // Makes the names in the storage folder durable.
  void SyncNames() const { files_.SyncFolder(root_.empty() ? "." : root_); }
  // Makes everything written to storage's disk durable, in every folder.
  void SyncDisk() const { files_.SyncDisk(root_.empty() ? "." : root_); }

 private:
  platform::FileSystem& files_;
  std::string root_;
};

}  // namespace hotlaunch::update
