/*
 * Puts planned faults between a caller and the target file system. A changing operation first goes
 * through Change, which takes the lock, counts it and may cut the power, and then reaches the
 * target with the lock still held. A file's Write also asks WriteBudget how many bytes may pass.
 * The mutex is recursive because WriteBudget, GiveBack and the cut work under a lock that Change
 * already holds. Reads only check the power.
 */
#include "hotlaunch/ports/testing/fault_injecting_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hotlaunch::platform::testing {

namespace {
[[noreturn]] void Fail(std::string_view what, std::string_view path, const char* reason) {
  throw std::runtime_error(std::string(what) + " " + std::string(path) + ": " + reason);
}
constexpr const char* kPowerOff = "the power is off";
}  // namespace

// An open file of the target whose changes pass through the owner's count and faults first. It
// keeps a reference to the owner, which must outlive it.
class FaultInjectingFileSystem::File : public WritableFile {
 public:
  File(FaultInjectingFileSystem& owner, std::unique_ptr<WritableFile> target)
      : owner_(owner), target_(std::move(target)) {}
  void Write(std::string_view bytes) override {
    auto held = owner_.Change("cannot write", path());
    const char* failure = nullptr;
    // What fits is stored before the failure is raised: with 3 bytes free, a write of 10 stores 3
    // and then throws.
    size_t allowed = owner_.WriteBudget(bytes.size(), failure);
    if (allowed > 0) target_->Write(bytes.substr(0, allowed));
    if (failure) Fail("cannot write", path(), failure);
  }
  void Sync() override {
    auto held = owner_.Change("cannot flush", path());
    target_->Sync();
  }
  void Close() override {
    // Closing a closed file is not counted, and does not throw when the power is off.
    if (!target_->IsOpen()) return;
    auto held = owner_.Change("cannot write", path());
    target_->Close();
  }
  bool IsOpen() const override { return target_->IsOpen(); }
  int64_t Length() const override { return target_->Length(); }
  const std::string& path() const override { return target_->path(); }

 private:
  FaultInjectingFileSystem& owner_;
  std::unique_ptr<WritableFile> target_;
};

void FaultInjectingFileSystem::FailWrite(int64_t n) {
  std::lock_guard lock(mutex_);
  if (n <= 0)
    failingWrite_.reset();
  else
    failingWrite_ = writes_ + n;
}

void FaultInjectingFileSystem::FullDiskAt(int64_t bytes) {
  std::lock_guard lock(mutex_);
  freeBytes_ = bytes;
}

// A power cut that has already happened stays in force until RestorePower.
void FaultInjectingFileSystem::ClearFaults() {
  std::lock_guard lock(mutex_);
  failingWrite_.reset();
  freeBytes_.reset();
  cutAt_.reset();
}

void FaultInjectingFileSystem::CutPowerBefore(int64_t n, std::optional<uint32_t> seed) {
  std::lock_guard lock(mutex_);
  // Absolute as well, and n below 1 counts as 1. With 4 operations done and n = 2 the mark is 6:
  // the fifth still runs, the sixth fails.
  cutAt_ = operations_ + std::max<int64_t>(n, 1);
  cutSeed_ = seed;
}

void FaultInjectingFileSystem::CutPowerNow(std::optional<uint32_t> seed) {
  std::lock_guard lock(mutex_);
  CutPowerLocked(seed);
}

void FaultInjectingFileSystem::CutPowerLocked(std::optional<uint32_t> seed) {
  // The plan is used up by any cut. Left in place, it would cut the power again at the first
  // operation after RestorePower, since the count is already past the mark.
  cutAt_.reset();
  if (powerOff_) return;
  powerOff_ = true;
  // Without a MemoryFileSystem there is nothing to drop; the cut then only makes calls fail.
  if (!disk_) return;
  if (seed) {
    std::mt19937 random(*seed);
    disk_->DropUnsyncedData(&random);
  } else {
    disk_->DropUnsyncedData();
  }
}

bool FaultInjectingFileSystem::PowerIsOff() const {
  std::lock_guard lock(mutex_);
  return powerOff_;
}

void FaultInjectingFileSystem::RestorePower() {
  // Only the power comes back: the counts, a failing write and a full disk stay as they were.
  std::lock_guard lock(mutex_);
  powerOff_ = false;
}

int64_t FaultInjectingFileSystem::ChangingOperations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

std::unique_lock<std::recursive_mutex> FaultInjectingFileSystem::Change(std::string_view what,
                                                                        std::string_view path) {
  std::unique_lock lock(mutex_);
  if (!powerOff_) {
    ++operations_;
    // The operation that meets the cut is counted but never reaches the target. Those tried while
    // the power is already off are not counted.
    if (cutAt_ && operations_ >= *cutAt_) CutPowerLocked(cutSeed_);
  }
  if (powerOff_) Fail(what, path, kPowerOff);
  return lock;
}

// For reads: they are not counted and cannot set off a planned cut. The lock is released before
// the target is called, so a callback of ReadPieces runs without it.
void FaultInjectingFileSystem::CheckPower(std::string_view what, std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (powerOff_) Fail(what, path, kPowerOff);
}

size_t FaultInjectingFileSystem::WriteBudget(size_t size, const char*& failure) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (failingWrite_ && writes_ == *failingWrite_) {
    // Cleared as it fires, so a retry of the same write can succeed. The failed write takes
    // nothing from the free bytes.
    failingWrite_.reset();
    failure = std::strerror(EIO);
    return 0;
  }
  if (!freeBytes_) return size;
  const auto allowed =
      static_cast<size_t>(std::min<int64_t>(*freeBytes_, static_cast<int64_t>(size)));
  *freeBytes_ -= static_cast<int64_t>(allowed);
  if (allowed < size) failure = std::strerror(ENOSPC);
  return allowed;
}

void FaultInjectingFileSystem::GiveBack(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!freeBytes_) return;
  // The length comes from the target, so this has to run before the file is removed or replaced.
  int64_t length = target().FileLength(path);
  if (length > 0) *freeBytes_ += length;
}

bool FaultInjectingFileSystem::FileExists(std::string_view path) {
  CheckPower("cannot read", path);
  return target().FileExists(path);
}

int64_t FaultInjectingFileSystem::FileLength(std::string_view path) {
  CheckPower("cannot read", path);
  return target().FileLength(path);
}

std::optional<std::string> FaultInjectingFileSystem::ReadFile(std::string_view path) {
  CheckPower("cannot read", path);
  return target().ReadFile(path);
}

bool FaultInjectingFileSystem::ReadPieces(std::string_view path, size_t pieceSize,
                                          const std::function<void(std::string_view)>& piece) {
  CheckPower("cannot read", path);
  return target().ReadPieces(path, pieceSize, piece);
}

void FaultInjectingFileSystem::DeleteFile(std::string_view path) {
  auto held = Change("cannot delete", path);
  GiveBack(path);
  target().DeleteFile(path);
}

void FaultInjectingFileSystem::MoveFile(std::string_view from, std::string_view to) {
  auto held = Change("cannot move " + std::string(from) + " to", to);
  // A move onto itself frees nothing, nor does one whose source does not exist.
  if (from != to && target().FileExists(from)) GiveBack(to);
  target().MoveFile(from, to);
}

void FaultInjectingFileSystem::CreateFolders(std::string_view folder) {
  auto held = Change("cannot create folder", folder);
  target().CreateFolders(folder);
}

std::unique_ptr<WritableFile> FaultInjectingFileSystem::OpenAppend(std::string_view path) {
  auto held = Change("cannot open", path);
  return std::make_unique<File>(*this, target().OpenAppend(path));
}

void FaultInjectingFileSystem::SyncFolder(std::string_view folder) {
  auto held = Change("cannot flush", folder);
  target().SyncFolder(folder);
}

void FaultInjectingFileSystem::RemoveFolder(std::string_view folder) {
  auto held = Change("cannot remove folder", folder);
  target().RemoveFolder(folder);
}

std::optional<int64_t> FaultInjectingFileSystem::FreeSpace(std::string_view path) {
  {
    std::lock_guard lock(mutex_);
    // A power cut gives "unknown" here, not an exception as in the other reads.
    if (powerOff_) return std::nullopt;
    if (freeBytes_) return std::max<int64_t>(*freeBytes_, 0);
  }
  return target().FreeSpace(path);
}

void FaultInjectingFileSystem::SyncDisk(std::string_view path) {
  auto held = Change("cannot flush", path);
  target().SyncDisk(path);
}

}  // namespace hotlaunch::platform::testing
