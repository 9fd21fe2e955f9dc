// The switch between two releases, cut by a power loss before each of its file operations
// and with each seed's choice of what survives of the rest: the next launch completes it
// (or finds it never began), and storage then holds exactly one of the two releases.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/fault_injecting_file_system.h"
#include "hotlaunch/ports/testing/memory_file_system.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/rollback.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::update {
namespace {

using platform::testing::FaultInjectingFileSystem;
using platform::testing::MemoryFileSystem;

constexpr const char* kStorage = "/storage/";

struct Release {
  std::string version;
  std::map<std::string, std::string> files;
  std::string Manifest() const {
    ResMap map;
    for (const auto& [path, bytes] : files) {
      ResInfo entry;
      entry.md5Path = path;
      entry.md5 = platform::Md5Hex(bytes);
      entry.size = static_cast<int32_t>(bytes.size());
      map.Set(std::move(entry));
    }
    return ManifestText(map);
  }
};

// Release 1 installed; release 2 shares a file, changes two, adds one.
const Release kOne{"v1",
                   {{"aot.unity3d", "aot 1"}, {"hotfix.unity3d", "hotfix 1"}, {"d/a.txt", "a"}}};
const Release kTwo{"v2",
                   {{"aot.unity3d", "aot 1"},
                    {"hotfix.unity3d", "hotfix 2"},
                    {"d/a.txt", "a, changed"},
                    {"d/e/new.txt", "new"}}};

void Install(MemoryFileSystem& disk, const Release& release) {
  for (const auto& [path, bytes] : release.files) disk.SetFile(kStorage + path, bytes);
  disk.SetFile(std::string(kStorage) + "updatedllfiles.txt", release.Manifest());
  disk.SetFile(std::string(kStorage) + "ver.txt", release.version + "\n");
}

// Release 2 staged as a pass leaves it, made durable, and its switch's plan.
ReleaseSwitch::Plan Stage(MemoryFileSystem& disk, bool keep) {
  ReleaseSwitch::Plan plan{.version = kTwo.version, .keepReplaced = keep, .files = {}};
  for (const auto& [path, bytes] : kTwo.files) {
    if (kOne.files.count(path) && kOne.files.at(path) == bytes) continue;
    disk.SetFile(std::string(kStorage) + ReleaseSwitch::StagedPathOf(path), bytes);
    plan.files.push_back(path);
  }
  disk.SetFile(std::string(kStorage) + std::string(ReleaseSwitch::kManifestName), kTwo.Manifest());
  return plan;
}

// Which release storage holds: its version line, and every file of that release is there
// with its bytes (none of the other's).
std::string HeldRelease(MemoryFileSystem& disk) {
  const std::string ver = disk.ReadFile(std::string(kStorage) + "ver.txt").value_or("<no ver.txt>");
  const Release* release = ver == "v1\n" ? &kOne : ver == "v2\n" ? &kTwo : nullptr;
  if (!release) return "storage records " + ver;
  for (const auto& [path, bytes] : release->files)
    if (disk.ReadFile(kStorage + path) != bytes)
      return release->version + " is recorded but " + path + " is not its";
  if (disk.ReadFile(std::string(kStorage) + "updatedllfiles.txt") != release->Manifest())
    return release->version + " is recorded but the local manifest is not its";
  return release->version;
}

TEST(ReleaseSwitchTest, ACutAnywhereLeavesOneReleaseOnceTheNextLaunchCompletesIt) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeping the replaced files" : "replacing them");
    // How many changing operations a whole switch takes.
    int64_t steps = 0;
    {
      MemoryFileSystem disk;
      Install(disk, kOne);
      FaultInjectingFileSystem files(disk);
      StateFiles storage(files, kStorage);
      const ReleaseSwitch::Plan plan = Stage(disk, keep);
      if (keep) ReleaseBackup(storage).Begin(kOne.version, ResMap{}, plan.files);
      const int64_t before = files.ChangingOperations();
      ReleaseSwitch(storage).Switch(plan);
      steps = files.ChangingOperations() - before;
      ASSERT_EQ(HeldRelease(disk), "v2");
      EXPECT_FALSE(disk.FileExists(std::string(kStorage) + "staging/switch.txt"));
    }
    int completedByTheNextLaunch = 0;
    for (int64_t cut = 1; cut <= steps; ++cut)
      for (uint32_t seed : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE("cut before operation " + std::to_string(cut) + " of " +
                     std::to_string(steps) + ", seed " + std::to_string(seed));
        MemoryFileSystem disk;
        Install(disk, kOne);
        FaultInjectingFileSystem files(disk);
        StateFiles storage(files, kStorage);
        const ReleaseSwitch::Plan plan = Stage(disk, keep);
        ResMap base;
        ReadManifestLines(kOne.Manifest(), base);
        if (keep) ReleaseBackup(storage).Begin(kOne.version, base, plan.files);
        files.CutPowerBefore(cut, seed == 0 ? std::nullopt : std::optional<uint32_t>(seed));
        EXPECT_ANY_THROW(ReleaseSwitch(storage).Switch(plan));
        files.ClearFaults();
        files.RestorePower();
        // The next launch, before anything reads content.
        ReleaseSwitch again(storage);
        if (again.Pending()) {
          again.Complete();
          ++completedByTheNextLaunch;
        }
        const std::string held = HeldRelease(disk);
        EXPECT_TRUE(held == "v1" || held == "v2") << held;
        if (held == "v1") {
          // Nothing was switched: what was staged is still there for the next pass.
          for (const std::string& path : plan.files)
            EXPECT_TRUE(disk.FileExists(std::string(kStorage) + ReleaseSwitch::StagedPathOf(path)))
                << path;
        }
        if (keep && held == "v2") {
          // What was replaced is kept whole, and leads back to release 1.
          ReleaseBackup backup(storage);
          EXPECT_TRUE(backup.HoldsReleaseBefore(std::string("v2")));
          const ReleaseBackup::Restored restored = backup.Restore();
          EXPECT_EQ(restored.notVouched, std::vector<std::string>{});
          EXPECT_EQ(HeldRelease(disk), "v1");
        }
      }
    EXPECT_GT(completedByTheNextLaunch, 0);
  }
}

// The journal is the step: one that was never written whole, or names no version, starts
// nothing; one that is whole is completed even when every file has already moved.
TEST(ReleaseSwitchTest, OnlyAWholeJournalIsASwitchUnderWay) {
  MemoryFileSystem disk;
  Install(disk, kOne);
  StateFiles storage(disk, kStorage);
  const std::string journal = std::string(kStorage) + std::string(ReleaseSwitch::kJournalName);
  for (const char* torn :
       {"version v2\nfile d/a.txt\n", "file d/a.txt\nend\n", "version v2\nend"}) {
    disk.SetFile(journal, torn);
    EXPECT_FALSE(ReleaseSwitch(storage).Pending()) << torn;
  }
  disk.SetFile(journal, "version v2\nfile ../outside.txt\nfile d/a.txt\nend\n");
  const std::optional<ReleaseSwitch::Plan> plan = ReleaseSwitch(storage).Pending();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->files, std::vector<std::string>{"d/a.txt"});
  const ReleaseSwitch::Completed done = ReleaseSwitch(storage).Complete();
  EXPECT_EQ(done.moved, 0);
  EXPECT_EQ(disk.ReadFile(std::string(kStorage) + "ver.txt"), "v2\n");
  EXPECT_FALSE(ReleaseSwitch(storage).Pending());
}

}  // namespace
}  // namespace hotlaunch::update
