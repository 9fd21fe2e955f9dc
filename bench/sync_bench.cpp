// What making small files durable costs on this machine's disk, through the POSIX file
// system: the update pass's file landing (write beside, rename to the staged path, one line
// in the temporary list) with no sync, with a sync of each file before its rename, with
// everything a sound per-file scheme needs (file, folder and list synced for each file),
// and with the pass's own scheme (one flush of the disk at the end). Then the switch of that
// many staged files to their final paths (release_switch.h), with and without keeping the
// files it replaces for a rollback, several times in turn, medians with [min - max].
// Prints figures; asserts nothing.
//   sync_bench [--files N] [--size BYTES] [--dir DIR] [--reps R]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/rollback.h"

namespace fs = std::filesystem;
using namespace hotlaunch;
using Clock = std::chrono::steady_clock;

namespace {
enum class Scheme { None, FileBeforeRename, SoundPerFile, PerPass };

double Land(Scheme scheme, const fs::path& root, int files, size_t size) {
  platform::PosixFileSystem disk;
  fs::remove_all(root);
  constexpr int kFolders = 50;
  for (int i = 0; i < kFolders; ++i)
    disk.CreateFolders((root / ("s" + std::to_string(i))).string());
  ::sync();  // nothing else waiting to be written
  std::string bytes(size, 'x');
  auto started = Clock::now();
  auto list = disk.OpenAppend((root / "tempdllfiles.txt").string());
  for (int i = 0; i < files; ++i) {
    const std::string folder = (root / ("s" + std::to_string(i % kFolders))).string();
    const std::string path = folder + "/f" + std::to_string(i) + ".bin";
    std::memcpy(bytes.data(), &i, sizeof i);
    auto file = disk.OpenAppend(path + ".temp");
    file->Write(bytes);
    if (scheme == Scheme::FileBeforeRename || scheme == Scheme::SoundPerFile) file->Sync();
    file->Close();
    disk.MoveFile(path + ".temp", path);
    if (scheme == Scheme::SoundPerFile) disk.SyncFolder(folder);
    list->Write("{'" + path + "','0123456789abcdef0123456789abcdef','1'}\n");
    if (scheme == Scheme::SoundPerFile) list->Sync();
  }
  list->Close();
  if (scheme == Scheme::PerPass) disk.SyncDisk(root.string());
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  fs::remove_all(root);
  return seconds;
}
// The switch of `files` staged files of `size` bytes over a release that holds each of them
// already (so that every one replaces a file), in seconds; `keep` keeps the replaced ones.
double Switch(const fs::path& root, int files, size_t size, bool keep, double& leftoversSeconds) {
  platform::PosixFileSystem disk;
  fs::remove_all(root);
  update::StateFiles storage(disk, root.string() + "/");
  std::string old(size, 'o'), fresh(size, 'n');
  update::ResMap base;
  update::ReleaseSwitch::Plan plan{.version = "v2", .keepReplaced = keep, .files = {}};
  for (int i = 0; i < files; ++i) {
    const std::string path = "s" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
    const std::string staged = storage.PathOf(update::ReleaseSwitch::StagedPathOf(path));
    std::memcpy(old.data(), &i, sizeof i);
    std::memcpy(fresh.data(), &i, sizeof i);
    disk.CreateFolders(platform::FolderOf(storage.PathOf(path)));
    disk.CreateFolders(platform::FolderOf(staged));
    for (const auto& [file, bytes] :
         {std::pair{storage.PathOf(path), old}, std::pair{staged, fresh}}) {
      auto out = disk.OpenAppend(file);
      out->Write(bytes);
      out->Close();
    }
    update::ResInfo entry;
    entry.md5Path = path;
    entry.md5 = platform::Md5Hex(old);
    entry.size = static_cast<int32_t>(size);
    base.Set(std::move(entry));
    plan.files.push_back(path);
  }
  storage.Write(update::ReleaseSwitch::kManifestName, "{'x','y','1'}\n");
  storage.Write(update::StateNames::kLocalVersion, "v1\n");
  if (keep) update::ReleaseBackup(storage).Begin(std::string("v1"), base, plan.files);
  ::sync();  // nothing else waiting to be written
  auto started = Clock::now();
  update::ReleaseSwitch release(storage);
  release.Switch(plan);
  const auto switched = Clock::now();
  release.RemoveLeftovers();
  leftoversSeconds = std::chrono::duration<double>(Clock::now() - switched).count();
  double seconds = std::chrono::duration<double>(switched - started).count();
  fs::remove_all(root);
  return seconds;
}

std::string Figure(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  char text[80];
  std::snprintf(text, sizeof text, "%.0f ms [%.0f - %.0f]", ms[ms.size() / 2], ms.front(),
                ms.back());
  return text;
}
}  // namespace

int main(int argc, char** argv) {
  int files = 10000, reps = 5;
  size_t size = 4096;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--size")) size = static_cast<size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
  }
  platform::testing::TempDir scratch;
  const fs::path root = (dir.empty() ? scratch.path() : fs::path(dir)) / "sync-bench";
  std::printf("landing %d files of %zu bytes in %s\n", files, size, root.parent_path().c_str());
  const struct {
    const char* name;
    Scheme scheme;
  } schemes[] = {
      {"no sync", Scheme::None},
      {"file synced before its rename", Scheme::FileBeforeRename},
      {"sound per file (file, folder, list)", Scheme::SoundPerFile},
      {"per pass (one disk flush)", Scheme::PerPass},
  };
  double none = 0;
  for (const auto& s : schemes) {
    double seconds = Land(s.scheme, root, files, size);
    if (s.scheme == Scheme::None) none = seconds;
    std::printf("  %-40s %8.1f ms  %7.1f us/file  %5.2fx the time of no sync\n", s.name,
                seconds * 1e3, seconds * 1e6 / files, seconds / none);
  }
  std::vector<double> replacing, keeping, leftoversReplacing, leftoversKeeping;
  for (int r = 0; r < reps; ++r) {
    double leftovers = 0;
    replacing.push_back(Switch(root, files, size, false, leftovers) * 1e3);
    leftoversReplacing.push_back(leftovers * 1e3);
    keeping.push_back(Switch(root, files, size, true, leftovers) * 1e3);
    leftoversKeeping.push_back(leftovers * 1e3);
  }
  std::printf("switch of %d staged files, %d times each in turn (then its leftovers freed):\n",
              files, reps);
  std::printf("  %-40s %s, leftovers %s\n", "replacing the old files", Figure(replacing).c_str(),
              Figure(leftoversReplacing).c_str());
  std::printf("  %-40s %s, leftovers %s\n", "keeping them for a rollback", Figure(keeping).c_str(),
              Figure(leftoversKeeping).c_str());
  return 0;
}
