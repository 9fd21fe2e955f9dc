#pragma once
// A file system in memory, for tests that want storage without a disk, and a model of what
// a disk keeps when the power goes: the machine's view (what every call sees) and the
// durable state (what survives a power loss) are kept apart.
//
// What becomes durable, and when (the rules POSIX gives, taken strictly):
// - A file's bytes once Sync on a handle to it returned (bytes written later are not).
// - A name change (a new file or folder, a rename, a removal) once SyncFolder of the folder
//   it happened in returned; a rename between two folders needs both. Until then it may or
//   may not survive, whatever happened after it: a later change can survive an earlier
//   one, and a file whose folder's own name did not survive is gone with it.
// - Everything once SyncDisk returned.
// DropUnsyncedData is the power loss. Afterwards everything that is left is durable.
//
// Paths are as the FileSystem interface has them; "." and ".." segments and repeated
// slashes are resolved lexically (there are no links). "/" and the relative root always
// exist. Errors name the path and the POSIX reason ("No such file or directory", …).
// Calls may come from any thread; a WritableFile must not outlive its file system.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "hotlaunch/platform/file_system.h"

namespace hotlaunch::platform::testing {

class MemoryFileSystem : public FileSystem {
 public:
  MemoryFileSystem();
  ~MemoryFileSystem() override;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  bool FileExists(std::string_view path) override;
  int64_t FileLength(std::string_view path) override;
  std::optional<std::string> ReadFile(std::string_view path) override;
  bool ReadPieces(std::string_view path, size_t pieceSize,
                  const std::function<void(std::string_view)>& piece) override;
  void DeleteFile(std::string_view path) override;
  // Moves files only; a folder throws.
  void MoveFile(std::string_view from, std::string_view to) override;
  void CreateFolders(std::string_view folder) override;
  std::unique_ptr<WritableFile> OpenAppend(std::string_view path) override;
  void SyncFolder(std::string_view folder) override;
  // The whole disk, whatever `path` names.
  void SyncDisk(std::string_view path) override;
  // Each file and folder below it is a removal of its own, durable as a DeleteFile is.
  void RemoveFolder(std::string_view folder) override;
  // One drive, "/".
  std::vector<std::string> ListDrives() override;
  // What SetFreeSpace said; nothing until then.
  std::optional<int64_t> FreeSpace(std::string_view path) override;
  // Every call takes the one lock.
  bool SafeFromAnyThread() const override { return true; }

  // --- for tests ---
  // Puts a file there with its folders, durable at once (what was on disk before).
  void SetFile(std::string_view path, std::string_view bytes);
  // Every file's path, sorted.
  std::vector<std::string> ListFiles();
  // What FreeSpace answers (the disk itself has no limit).
  void SetFreeSpace(std::optional<int64_t> bytes);
  // The power loss. Without `random`, only what was durable is left: the worst case for
  // data, as in LevelDB's fault injection test. With it, each change that was not durable
  // survives or not by chance: a name change, or a prefix of the bytes a file got since it
  // was last synced (sometimes with the length on disk and zeros in place of the bytes).
  void DropUnsyncedData(std::mt19937* random = nullptr);
  // Name changes not yet durable.
  size_t PendingChanges();

 private:
  struct Node;
  struct Entry {
    std::shared_ptr<Node> file = nullptr;  // none: a folder
  };
  using Names = std::map<std::string, Entry, std::less<>>;
  struct Change;
  class File;

  const Entry* Find(const std::string& path) const;
  bool IsFolder(const std::string& path) const;
  // Records a name change: applied to the machine's view now, to the durable state once
  // its folders are synced.
  void Record(Change change);
  static void Apply(const Change& change, Names& names);

  std::mutex mutex_;
  Names current_;
  Names durable_;
  std::vector<Change> pending_;
  std::optional<int64_t> freeSpace_;
};

}  // namespace hotlaunch::platform::testing
