// What making small files durable costs on this machine's disk, through the POSIX file
// system: the update pass's file landing (write beside, rename into place, one line in
// the temporary list) with no sync, with a sync of each file before its rename, with
// everything a sound per-file scheme needs (file, folder and list synced for each file),
// and with the pass's own scheme (the marks synced once, one flush of the disk at the end).
// Prints figures; asserts nothing.
//   sync_bench [--files N] [--size BYTES] [--dir DIR]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/temp_dir.h"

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
  if (scheme == Scheme::PerPass) {
    std::string marks;
    for (int i = 0; i < files; ++i) marks += "{'s/f" + std::to_string(i) + ".bin','-','1'}\n";
    list->Write(marks);
    list->Sync();
    disk.SyncFolder(root.string());
  }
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
}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  size_t size = 4096;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--size")) size = static_cast<size_t>(std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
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
      {"per pass (marks once, one disk flush)", Scheme::PerPass},
  };
  double none = 0;
  for (const auto& s : schemes) {
    double seconds = Land(s.scheme, root, files, size);
    if (s.scheme == Scheme::None) none = seconds;
    std::printf("  %-40s %8.1f ms  %7.1f us/file  %5.2fx the time of no sync\n", s.name,
                seconds * 1e3, seconds * 1e6 / files, seconds / none);
  }
  return 0;
}
