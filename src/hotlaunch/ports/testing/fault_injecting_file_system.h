#pragma once
// A file system that fails on purpose, over any target: a write that fails, a disk that
// fills up, and a power cut. After the cut every call fails, as for a program that went
// down with its machine, until the power is restored. Over a MemoryFileSystem the cut
// also drops what was not durable (MemoryFileSystem::DropUnsyncedData), so what the next
// "launch" finds is what a disk would have kept.
//
// Changing operations (counted, and where the power can go): Write, Sync and Close of a
// file, DeleteFile, MoveFile, CreateFolders, RemoveFolder, OpenAppend, SyncFolder,
// SyncDisk. Mapped files are written through OpenAppend, so their writes count too.
//
// Threads: as safe as the target. A changing operation holds one lock from its count to
// its end, so a power cut falls between two operations, never inside one.
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include "hotlaunch/ports/testing/forwarding_file_system.h"
#include "hotlaunch/ports/testing/memory_file_system.h"

namespace hotlaunch::platform::testing {

class FaultInjectingFileSystem : public ForwardingFileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& target) : ForwardingFileSystem(target) {}
  // A power cut also drops what `disk` had not made durable.
  explicit FaultInjectingFileSystem(MemoryFileSystem& disk)
      : ForwardingFileSystem(disk), disk_(&disk) {}

  // The `n`th Write from now (1: the next one) fails with an I/O error; 0 clears it.
  void FailWrite(int64_t n);
  // From now on the disk takes `bytes` more bytes: a write past them stores what fits and
  // fails with "No space left on device". Removing a file, or renaming another over it,
  // gives its bytes back.
  void FullDiskAt(int64_t bytes);
  void ClearFaults();

  // The power goes off right before the `n`th changing operation from now (1: the next
  // one), which then fails. `seed` picks what survives of the changes that were not
  // durable; without one, none of them does.
  void CutPowerBefore(int64_t n, std::optional<uint32_t> seed = std::nullopt);
  void CutPowerNow(std::optional<uint32_t> seed = std::nullopt);
  bool PowerIsOff() const;
  void RestorePower();
  // Changing operations so far.
  int64_t ChangingOperations() const;

  bool FileExists(std::string_view path) override;
  int64_t FileLength(std::string_view path) override;
  std::optional<std::string> ReadFile(std::string_view path) override;
  bool ReadPieces(std::string_view path, size_t pieceSize,
                  const std::function<void(std::string_view)>& piece) override;
  void DeleteFile(std::string_view path) override;
  void MoveFile(std::string_view from, std::string_view to) override;
  void CreateFolders(std::string_view folder) override;
  std::unique_ptr<WritableFile> OpenAppend(std::string_view path) override;
  // As a removal and an opening for appending, each its own changing operation.
  std::unique_ptr<WritableFile> OpenEmpty(std::string_view path) override {
    return FileSystem::OpenEmpty(path);
  }
  void SyncFolder(std::string_view folder) override;
  void SyncDisk(std::string_view path) override;
  void RemoveFolder(std::string_view folder) override;
  // With a full disk set: the bytes it still takes.
  std::optional<int64_t> FreeSpace(std::string_view path) override;
  // Every write goes through the counted operations.
  std::unique_ptr<ReadMapping> MapForReading(std::string_view path) override {
    return FileSystem::MapForReading(path);
  }
  std::unique_ptr<WriteMapping> MapNewFile(std::string_view path, size_t size) override {
    return FileSystem::MapNewFile(path, size);
  }

 private:
  class File;
  // Counts a changing operation; throws when the power is off or goes off now. The
  // operation runs while the returned lock is held.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> Change(std::string_view what,
                                                              std::string_view path);
  void CheckPower(std::string_view what, std::string_view path) const;
  void CutPowerLocked(std::optional<uint32_t> seed);
  // How much of a write of `size` bytes may happen, and why the write fails after it.
  size_t WriteBudget(size_t size, const char*& failure);
  void GiveBack(std::string_view path);

  MemoryFileSystem* disk_ = nullptr;
  mutable std::recursive_mutex mutex_;
  int64_t operations_ = 0;
  int64_t writes_ = 0;
  std::optional<int64_t> failingWrite_;
  std::optional<int64_t> freeBytes_;
  std::optional<int64_t> cutAt_;
  std::optional<uint32_t> cutSeed_;
  bool powerOff_ = false;
};

}  // namespace hotlaunch::platform::testing
