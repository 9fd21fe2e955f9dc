// The file system seam: what every implementation promises (run on the POSIX one and the
// in-memory one alike), what the in-memory disk keeps after a power loss, and the faults
// the fault-injecting wrapper adds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/fault_injecting_file_system.h"
#include "hotlaunch/ports/testing/forwarding_file_system.h"
#include "hotlaunch/ports/testing/memory_file_system.h"
#include "hotlaunch/ports/testing/temp_dir.h"

namespace hotlaunch::platform::testing {
namespace {

// The message of what `call` throws, or "" when it does not.
std::string Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void Write(FileSystem& files, const std::string& path, std::string_view bytes) {
  auto file = files.OpenAppend(path);
  file->Write(bytes);
  file->Close();
}

// --- the contract, on every implementation ---

struct Implementation {
  const char* name;
  std::function<std::unique_ptr<FileSystem>()> make;
};
// How test listings and failures name it.
void PrintTo(const Implementation& implementation, std::ostream* os) {
  *os << implementation.name;
}

class FileSystemContract : public ::testing::TestWithParam<Implementation> {
 protected:
  TempDir dir;
  std::unique_ptr<FileSystem> owned = GetParam().make();
  FileSystem& files = *owned;
  const std::string root = dir.path().string() + "/root";
  void SetUp() override { files.CreateFolders(root); }
};

TEST_P(FileSystemContract, ReadsWritesAndLengths) {
  const std::string f = root + "/f.bin";
  EXPECT_FALSE(files.FileExists(f));
  EXPECT_EQ(files.FileLength(f), -1);
  EXPECT_EQ(files.ReadFile(f), std::nullopt);
  EXPECT_FALSE(files.ReadPieces(f, 4, [](std::string_view) {}));

  auto file = files.OpenAppend(f);
  EXPECT_EQ(file->Length(), 0);
  file->Write("hello ");
  file->Write("world");
  file->Sync();
  EXPECT_EQ(file->Length(), 11);
  EXPECT_EQ(file->path(), f);
  file->Close();
  file->Close();  // closing again does nothing
  EXPECT_FALSE(file->IsOpen());
  EXPECT_NE(Thrown([&] { file->Write("x"); }), "");

  EXPECT_TRUE(files.FileExists(f));
  EXPECT_EQ(files.FileLength(f), 11);
  EXPECT_EQ(files.ReadFile(f), "hello world");
  auto again = files.OpenAppend(f);  // appends, and knows the length so far
  EXPECT_EQ(again->Length(), 11);
  again->Write("!");
  again->Close();
  std::vector<std::string> pieces;
  EXPECT_TRUE(files.ReadPieces(f, 5, [&](std::string_view p) { pieces.emplace_back(p); }));
  EXPECT_EQ(pieces, (std::vector<std::string>{"hello", " worl", "d!"}));
}

TEST_P(FileSystemContract, FoldersAreNotFiles) {
  const std::string folder = root + "/a/b/c";
  files.CreateFolders(folder);
  files.CreateFolders(folder);  // nothing happens when it exists
  files.CreateFolders(root + "/a/b/c/");
  EXPECT_FALSE(files.FileExists(folder));
  EXPECT_EQ(files.FileLength(folder), -1);
  EXPECT_NE(Thrown([&] { files.ReadFile(folder); }).find(folder), std::string::npos);
  EXPECT_NE(Thrown([&] { files.DeleteFile(folder); }), "");
  EXPECT_NE(Thrown([&] { files.OpenAppend(folder); }), "");
  Write(files, folder + "/f", "x");
  EXPECT_NE(Thrown([&] { files.CreateFolders(folder + "/f"); }), "");  // a file in its place
  EXPECT_NE(Thrown([&] { files.CreateFolders(folder + "/f/g"); }), "");
  EXPECT_NE(Thrown([&] { files.MoveFile(folder + "/f", folder); }), "");
  // A file needs its folder.
  EXPECT_NE(Thrown([&] { files.OpenAppend(root + "/missing/f"); }).find("missing"),
            std::string::npos);
  EXPECT_EQ(files.ReadFile(folder + "/./f"), "x");
  EXPECT_EQ(files.ReadFile(root + "/a//b/../b/c/f"), "x");
}

TEST_P(FileSystemContract, RemovalsAndRenames) {
  const std::string a = root + "/a", b = root + "/b";
  files.DeleteFile(a);  // a missing file is no error
  EXPECT_NE(Thrown([&] { files.MoveFile(a, b); }).find("No such file"), std::string::npos);
  Write(files, a, "new");
  Write(files, b, "old");
  auto open = files.OpenAppend(a);  // a handle follows its file through a rename
  files.MoveFile(a, b);
  open->Write("er");
  open->Close();
  EXPECT_FALSE(files.FileExists(a));
  EXPECT_EQ(files.ReadFile(b), "newer");
  EXPECT_NE(Thrown([&] { files.MoveFile(b, root + "/missing/b"); }), "");
  EXPECT_EQ(files.ReadFile(b), "newer");
  files.DeleteFile(b);
  EXPECT_FALSE(files.FileExists(b));
}

TEST_P(FileSystemContract, WriteFileAtomicallyReplacesAndLeavesNothingBeside) {
  const std::string f = root + "/ver.txt";
  files.WriteFileAtomically(f, "one");
  files.WriteFileAtomically(f, "two");
  EXPECT_EQ(files.ReadFile(f), "two");
  EXPECT_FALSE(files.FileExists(f + ".writing"));
  // It fails without its folder, and leaves nothing behind.
  EXPECT_NE(Thrown([&] { files.WriteFileAtomically(root + "/none/v", "x"); }), "");
  EXPECT_FALSE(files.FileExists(root + "/none/v.writing"));
}

TEST_P(FileSystemContract, RemoveFolderTakesEverythingBelowIt) {
  const std::string staged = root + "/staging";
  files.RemoveFolder(staged);  // a missing folder is no error
  files.CreateFolders(staged + "/files/d/e");
  Write(files, staged + "/files/d/e/f.bin", "f");
  Write(files, staged + "/files/g.bin", "g");
  Write(files, staged + "/switch.txt", "s");
  Write(files, root + "/stagingx", "a neighbour whose name starts alike");
  files.RemoveFolder(staged + "/");
  EXPECT_FALSE(files.FileExists(staged + "/files/g.bin"));
  EXPECT_FALSE(files.FileExists(staged + "/files/d/e/f.bin"));
  EXPECT_EQ(files.ReadFile(root + "/stagingx"), "a neighbour whose name starts alike");
  Write(files, staged, "now a file");                          // the name is free again
  EXPECT_NE(Thrown([&] { files.RemoveFolder(staged); }), "");  // a file in its place
  EXPECT_EQ(files.ReadFile(staged), "now a file");
}

// A wrapper over an in-memory disk of its own (the disk is built first, as a base).
struct OwnedDisk {
  MemoryFileSystem disk;
};
template <class Wrapper>
struct Owning : OwnedDisk, Wrapper {
  Owning() : Wrapper(disk) {}
};

INSTANTIATE_TEST_SUITE_P(
    Every, FileSystemContract,
    ::testing::Values(
        Implementation{"Posix", [] { return std::make_unique<PosixFileSystem>(); }},
        Implementation{"Memory", [] { return std::make_unique<MemoryFileSystem>(); }},
        Implementation{"ForwardingToMemory",
                       [] { return std::make_unique<Owning<ForwardingFileSystem>>(); }},
        Implementation{"FaultInjectingWithoutFaults",
                       [] { return std::make_unique<Owning<FaultInjectingFileSystem>>(); }}),
    [](const ::testing::TestParamInfo<Implementation>& param) { return param.param.name; });

// Links exist on the POSIX file system only: it sees them without following them, and
// never appends through one. A wrapper passes the question on.
TEST(PosixFileSystemTest, LinksAreSeenAndNeverAppendedThrough) {
  TempDir dir;
  PosixFileSystem posix;
  ForwardingFileSystem forwarding(posix);
  const std::string root = dir.path().string();
  posix.CreateFolders(root + "/real");
  Write(posix, root + "/file", "f");
  std::filesystem::create_symlink(root + "/real", root + "/to-folder");
  std::filesystem::create_symlink(root + "/outside.txt", root + "/dangling");
  for (FileSystem* files :
       {static_cast<FileSystem*>(&posix), static_cast<FileSystem*>(&forwarding)}) {
    EXPECT_TRUE(files->IsSymbolicLink(root + "/to-folder"));
    EXPECT_TRUE(files->IsSymbolicLink(root + "/dangling"));
    EXPECT_FALSE(files->IsSymbolicLink(root + "/real"));
    EXPECT_FALSE(files->IsSymbolicLink(root + "/file"));
    EXPECT_FALSE(files->IsSymbolicLink(root + "/none"));
  }
  // A folder removed with a link inside takes the link, never what it points to.
  posix.CreateFolders(root + "/gone");
  std::filesystem::create_symlink(root + "/real", root + "/gone/link");
  Write(posix, root + "/real/kept", "k");
  forwarding.RemoveFolder(root + "/gone");
  EXPECT_FALSE(std::filesystem::exists(root + "/gone"));
  EXPECT_EQ(posix.ReadFile(root + "/real/kept"), "k");
  EXPECT_NE(Thrown([&] { Write(posix, root + "/dangling", "through"); }), "");
  EXPECT_FALSE(posix.FileExists(root + "/outside.txt"));
  MemoryFileSystem memory;
  EXPECT_FALSE(memory.IsSymbolicLink("/any"));
}

TEST(ForwardingFileSystemTest, ADoubleOverridesOnlyWhatItNeeds) {
  // Renames that fail, everything else as the target does it.
  struct NoRenames : ForwardingFileSystem {
    using ForwardingFileSystem::ForwardingFileSystem;
    void MoveFile(std::string_view, std::string_view to) override {
      throw std::runtime_error("cannot move to " + std::string(to) + ": Read-only file system");
    }
  };
  MemoryFileSystem disk;
  NoRenames files(disk);
  EXPECT_NE(Thrown([&] { files.WriteFileAtomically("v", "1"); }).find("Read-only"),
            std::string::npos);
  EXPECT_TRUE(disk.ListFiles().empty());  // the wrapper's own calls reached the target
  Write(files, "w", "x");
  EXPECT_EQ(disk.ReadFile("w"), "x");
  // A wrapper of the wrapper goes through it.
  ForwardingFileSystem outer(files);
  EXPECT_NE(Thrown([&] { outer.MoveFile("w", "v"); }).find("Read-only"), std::string::npos);
}

// Every call reaches the target, those with a default in FileSystem too: a wrapper that
// left one out would run the default instead, and a test over it other code than a host.
TEST(ForwardingFileSystemTest, EveryCallWithADefaultReachesTheTarget) {
  struct Target : MemoryFileSystem {
    std::set<std::string> reached;
    std::unique_ptr<ReadMapping> MapForReading(std::string_view path) override {
      reached.insert("MapForReading");
      return MemoryFileSystem::MapForReading(path);
    }
    std::unique_ptr<WriteMapping> MapNewFile(std::string_view path, size_t size) override {
      reached.insert("MapNewFile");
      return MemoryFileSystem::MapNewFile(path, size);
    }
    std::unique_ptr<WritableFile> OpenEmpty(std::string_view path) override {
      reached.insert("OpenEmpty");
      return MemoryFileSystem::OpenEmpty(path);
    }
    bool IsSymbolicLink(std::string_view) override {
      reached.insert("IsSymbolicLink");
      return false;
    }
  };
  Target target;
  target.SetFreeSpace(12345);
  ForwardingFileSystem files(target);
  EXPECT_TRUE(files.SafeFromAnyThread());
  EXPECT_EQ(files.FreeSpace("/"), 12345);
  files.OpenEmpty("e")->Close();
  auto mapping = files.MapNewFile("m", 3);
  std::memcpy(mapping->data(), "abc", 3);
  mapping->Finish();
  EXPECT_EQ(files.MapForReading("m")->bytes(), "abc");
  files.IsSymbolicLink("m");
  EXPECT_EQ(target.reached,
            (std::set<std::string>{"MapForReading", "MapNewFile", "OpenEmpty", "IsSymbolicLink"}));
  files.CreateFolders("d/e");
  files.RemoveFolder("d");
  EXPECT_EQ(target.ListFiles(), (std::vector<std::string>{"e", "m"}));
}

// Writers on several threads at once, the power cut part way: each operation is counted
// once and falls wholly before or after the cut.
TEST(FaultInjectingFileSystemTest, CallsFromManyThreadsAreCountedAndCutBetweenOperations) {
  MemoryFileSystem disk;
  FaultInjectingFileSystem files(disk);
  ASSERT_TRUE(files.SafeFromAnyThread());
  constexpr int kThreads = 8, kWrites = 200;
  files.CutPowerBefore(kThreads * kWrites);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      try {
        auto file = files.OpenAppend("f" + std::to_string(t));
        for (int i = 0; i < kWrites; ++i) file->Write("0123456789");
      } catch (const std::runtime_error&) {
        ++failed;
      }
    });
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(files.PowerIsOff());
  EXPECT_GE(failed.load(), 1);
  EXPECT_EQ(files.ChangingOperations(), kThreads * kWrites);
  files.RestorePower();
  // What survived is whole writes only: every length is a multiple of ten.
  for (const std::string& file : disk.ListFiles()) EXPECT_EQ(disk.FileLength(file) % 10, 0) << file;
}

TEST(FaultInjectingFileSystemTest, AFullDiskIsTheFreeSpaceItReports) {
  MemoryFileSystem disk;
  FaultInjectingFileSystem files(disk);
  EXPECT_EQ(files.FreeSpace("/"), std::nullopt);  // the memory disk cannot tell
  disk.SetFreeSpace(1 << 30);
  EXPECT_EQ(files.FreeSpace("/"), 1 << 30);
  files.FullDiskAt(100);
  Write(files, "f", std::string(40, 'x'));
  EXPECT_EQ(files.FreeSpace("/"), 60);
  PosixFileSystem posix;
  std::optional<int64_t> free = posix.FreeSpace("/");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0);
  EXPECT_EQ(posix.FreeSpace("/no/such/folder"), std::nullopt);
}

// --- what the in-memory disk keeps ---

TEST(MemoryFileSystemTest, APowerLossKeepsOnlySyncedBytesUnderSyncedNames) {
  MemoryFileSystem disk;
  disk.SetFile("/s/kept.txt", "on disk before");
  disk.SetFile("/s/final.bin", "old");
  disk.CreateFolders("/s/new");
  disk.SyncFolder("/s");

  Write(disk, "/s/unsynced.txt", "never synced");  // bytes and name lost
  auto synced = disk.OpenAppend("/s/synced.txt");  // bytes synced, name not: lost
  synced->Write("abc");
  synced->Sync();
  auto both = disk.OpenAppend("/s/new/both.txt");  // both synced: kept, without the tail
  both->Write("durable");
  both->Sync();
  both->Write(" tail");
  disk.SyncFolder("/s/new");
  auto temp = disk.OpenAppend("/s/final.bin.temp");  // renamed over, folder never synced
  temp->Write("new");
  temp->Sync();
  disk.MoveFile("/s/final.bin.temp", "/s/final.bin");
  EXPECT_EQ(disk.ReadFile("/s/final.bin"), "new");

  disk.DropUnsyncedData();
  EXPECT_EQ(disk.ListFiles(),
            (std::vector<std::string>{"/s/final.bin", "/s/kept.txt", "/s/new/both.txt"}));
  EXPECT_EQ(disk.ReadFile("/s/final.bin"), "old");  // the rename was not durable
  EXPECT_EQ(disk.ReadFile("/s/new/both.txt"), "durable");
  EXPECT_EQ(disk.ReadFile("/s/kept.txt"), "on disk before");
  EXPECT_EQ(disk.PendingChanges(), 0u);

  // The same rename, then its folder synced: now it holds.
  auto again = disk.OpenAppend("/s/final.bin.temp");
  again->Write("new");
  again->Sync();
  disk.MoveFile("/s/final.bin.temp", "/s/final.bin");
  disk.SyncFolder("/s");
  disk.DropUnsyncedData();
  EXPECT_EQ(disk.ReadFile("/s/final.bin"), "new");
  EXPECT_FALSE(disk.FileExists("/s/final.bin.temp"));
}

TEST(MemoryFileSystemTest, SyncDiskMakesEverythingDurable) {
  MemoryFileSystem disk;
  disk.SetFile("/s/old", "old");
  disk.CreateFolders("/s/a/b");
  auto file = disk.OpenAppend("/s/a/b/f");
  file->Write("bytes");
  disk.MoveFile("/s/old", "/s/a/renamed");
  disk.SyncDisk("/s");
  file->Write(" and more");  // after the sync: lost
  disk.DropUnsyncedData();
  EXPECT_EQ(disk.ListFiles(), (std::vector<std::string>{"/s/a/b/f", "/s/a/renamed"}));
  EXPECT_EQ(disk.ReadFile("/s/a/b/f"), "bytes");
}

TEST(PosixFileSystemTest, SyncDiskNamesAMissingPath) {
  TempDir dir;
  PosixFileSystem files;
  EXPECT_NO_THROW(files.SyncDisk(dir.path().string()));
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_NE(Thrown([&] { files.SyncDisk(missing); }).find(missing), std::string::npos);
}

TEST(MemoryFileSystemTest, AFileInAFolderWhoseNameWasNotSyncedIsLostWithIt) {
  MemoryFileSystem disk;
  disk.CreateFolders("/s");
  disk.SyncFolder("/");
  disk.CreateFolders("/s/sub/deeper");
  auto file = disk.OpenAppend("/s/sub/deeper/f");
  file->Write("x");
  file->Sync();
  disk.SyncFolder("/s/sub/deeper");
  disk.SyncFolder("/s/sub");  // "deeper" is in "sub", but "sub" itself is not in "/s" yet
  disk.DropUnsyncedData();
  EXPECT_TRUE(disk.ListFiles().empty());
  EXPECT_NO_THROW(disk.CreateFolders("/s"));  // the synced one is still there
}

TEST(MemoryFileSystemTest, ByChanceEachUnsyncedChangeMaySurviveOnItsOwn) {
  // An unsynced rename over an old file, and unsynced bytes appended to a synced file:
  // across seeds every outcome shows up, and nothing else.
  std::set<std::string> finals, logs;
  for (uint32_t seed = 0; seed < 1000; ++seed) {
    MemoryFileSystem disk;
    disk.SetFile("/s/final", "old");
    disk.SetFile("/s/log", "a");
    Write(disk, "/s/final.temp", "new");
    disk.MoveFile("/s/final.temp", "/s/final");
    Write(disk, "/s/log", "bc");
    std::mt19937 random(seed);
    disk.DropUnsyncedData(&random);
    finals.insert(disk.ReadFile("/s/final").value_or("<none>"));
    logs.insert(disk.ReadFile("/s/log").value_or("<none>"));
    // One file, under one of its two names or under none.
    EXPECT_FALSE(disk.FileExists("/s/final.temp") && disk.ReadFile("/s/final") != "old");
  }
  // The renamed file's bytes were never synced: when the rename survives, they may not.
  EXPECT_EQ(finals, (std::set<std::string>{"old", "new", "", "n", "ne", std::string(1, '\0'),
                                           std::string(2, '\0'), std::string(3, '\0')}));
  EXPECT_EQ(logs, (std::set<std::string>{"a", "ab", "abc", std::string("a\0", 2),
                                         std::string("a\0\0", 3)}));
}

// --- the faults ---

TEST(FaultInjectingFileSystemTest, FailsTheNthWrite) {
  MemoryFileSystem disk;
  FaultInjectingFileSystem files(disk);
  auto file = files.OpenAppend("f");
  files.FailWrite(2);
  file->Write("1");
  EXPECT_EQ(Thrown([&] { file->Write("2"); }), "cannot write f: Input/output error");
  file->Write("3");
  EXPECT_EQ(disk.ReadFile("f"), "13");
}

TEST(FaultInjectingFileSystemTest, AFullDiskStoresWhatFitsAndFreesWhatIsRemoved) {
  MemoryFileSystem disk;
  disk.SetFile("old", "123456");
  FaultInjectingFileSystem files(disk);
  files.FullDiskAt(10);
  auto file = files.OpenAppend("f");
  file->Write("abcdef");
  EXPECT_EQ(Thrown([&] { file->Write("ghijkl"); }), "cannot write f: No space left on device");
  EXPECT_EQ(disk.ReadFile("f"), "abcdefghij");
  EXPECT_NE(Thrown([&] { file->Write("k"); }), "");
  files.DeleteFile("old");  // six bytes back
  file->Write("klmnop");
  EXPECT_NE(Thrown([&] { file->Write("q"); }), "");
  files.MoveFile("f", "g");  // nothing freed: no file was under "g"
  EXPECT_NE(Thrown([&] { file->Write("q"); }), "");
  files.ClearFaults();
  file->Write("q");
  EXPECT_EQ(disk.ReadFile("g"), "abcdefghijklmnopq");
}

TEST(FaultInjectingFileSystemTest, APowerCutStopsEveryCallAndDropsWhatWasNotDurable) {
  MemoryFileSystem disk;
  disk.SetFile("/s/ver.txt", "1");
  FaultInjectingFileSystem files(disk);
  // WriteFileAtomically cut at each of its steps leaves the old or the new text, and the
  // new one once it returned.
  int64_t steps = 0;
  {
    int64_t before = files.ChangingOperations();
    files.WriteFileAtomically("/s/ver.txt", "2");
    steps = files.ChangingOperations() - before;
    EXPECT_GE(steps, 5);
  }
  for (int64_t cut = 1; cut <= steps + 1; ++cut) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("cut before step " + std::to_string(cut) + ", seed " + std::to_string(seed));
      disk.SetFile("/s/ver.txt", "2");
      files.CutPowerBefore(cut, seed);
      std::string error = Thrown([&] { files.WriteFileAtomically("/s/ver.txt", "3"); });
      if (cut <= steps) {
        EXPECT_NE(error.find("the power is off"), std::string::npos) << error;
        EXPECT_TRUE(files.PowerIsOff());
        EXPECT_NE(Thrown([&] { files.ReadFile("/s/ver.txt"); }), "");
        files.RestorePower();
      } else {
        EXPECT_EQ(error, "");
        files.CutPowerNow(seed);
        files.RestorePower();
        EXPECT_EQ(disk.ReadFile("/s/ver.txt"), "3");
      }
      std::string held = files.ReadFile("/s/ver.txt").value_or("<none>");
      EXPECT_TRUE(held == "2" || held == "3") << held;
      files.DeleteFile("/s/ver.txt.writing");
    }
  }
  // Without a seed nothing that was not durable survives.
  disk.SetFile("/s/ver.txt", "1");
  Write(files, "/s/a", "x");
  files.CutPowerNow();
  files.RestorePower();
  EXPECT_EQ(disk.ListFiles(), (std::vector<std::string>{"/s/ver.txt"}));
}

}  // namespace
}  // namespace hotlaunch::platform::testing
