// Rollback after a bad release: the update keeps what it replaced; starts that fail (or
// end before they are healthy) are counted across launches; after enough of them the
// release before is put back, the bad version is not installed again, a newer one is.
#include <gtest/gtest.h>

#include "hotlaunch/launcher/launch_guard.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/memory_file_system.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/rollback.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

namespace fs = std::filesystem;
using launcher::LaunchGuard;
using test::Content;
using test::FaultServer;
using test::ReadText;
using test::UpdateHost;
using test::WriteFile;

bool Exists(const fs::path& p) {
  return platform::FileExists(p.string());
}

// Storage that went from version 1 to version 2 of a content tree, both passes whole.
struct TwoReleases {
  Content c;
  std::map<std::string, std::string> v1;
  std::string v1Line, v1Manifest, v2Line;
  std::unique_ptr<FaultServer> server;
  std::unique_ptr<UpdateHost> h;

  // With `interrupted`, the first pass to version 2 fails before it replaces anything (every
  // file refused), and a second one installs it.
  explicit TwoReleases(bool interrupted = false) {
    test::FillSample(c);
    c.Publish();
    v1 = c.files;
    v1Line = ReadText(c.tree / "updatever.txt");
    v1Manifest = ReadText(c.tree / "dllfiles.txt");
    server = std::make_unique<FaultServer>(c.tree);
    h = std::make_unique<UpdateHost>(server->Base());
    EXPECT_TRUE(h->RunPass());
    c.Set("hotfix.unity3d", "hotfix bundle bytes, version 2");
    c.Set("dir/b.bin", std::string(6000, 'B'));
    c.Set("new/only.txt", "new in version 2");
    c.Publish();
    v2Line = ReadText(c.tree / "updatever.txt");
    if (interrupted) {
      server->Break(test::kEveryContentFile, test::Fault::ServerError);
      EXPECT_TRUE(h->RunPass());
      EXPECT_EQ(h->exceptions, 1);  // the failure outcome
      server->Heal();
    }
    EXPECT_TRUE(h->RunPass());
    EXPECT_EQ(ReadText(h->storage / "ver.txt"), v2Line);
  }
  // A launch's part in the game start: the record written before it, and, when it goes
  // well, the healthy mark.
  void Start(bool healthy) {
    LaunchGuard guard;
    guard.BeforeGameStart();
    if (healthy) guard.OnHandOver();
  }
  void ExpectVersion1() {
    for (const auto& [path, bytes] : v1) EXPECT_EQ(ReadText(h->storage / path), bytes) << path;
    EXPECT_FALSE(Exists(h->storage / "new/only.txt"));
    EXPECT_EQ(ReadText(h->storage / "ver.txt"), v1Line);
    EXPECT_EQ(ReadText(h->storage / "updatedllfiles.txt"), v1Manifest);
  }
};

TEST(RollbackTest, TheUpdateKeepsWhatItReplacedAndNothingElse) {
  TwoReleases r;
  const fs::path kept = r.h->storage / "rollback/files";
  EXPECT_EQ(ReadText(kept / "hotfix.unity3d"), r.v1["hotfix.unity3d"]);
  EXPECT_EQ(ReadText(kept / "dir/b.bin"), r.v1["dir/b.bin"]);
  EXPECT_FALSE(Exists(kept / "a.txt"));         // unchanged
  EXPECT_FALSE(Exists(kept / "new/only.txt"));  // had no earlier copy
  const auto record =
      ReleaseBackup(StateFiles(platform::HostFileSystem(), r.h->storage.string() + "/"))
          .ReadRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->base.value_or("") + "\n", r.v1Line);
  EXPECT_EQ(record->target.value_or("") + "\n", r.v2Line);
  EXPECT_EQ(ReadText(r.h->storage / "rollback/updatedllfiles.txt"), r.v1Manifest);
  r.h->ExpectStorageMatches(r.c);  // the kept copies stay out of the way
}

// A pass that failed part way changes nothing in place, so the pass that goes on still
// keeps every file it replaces. A kept copy that something else changed after it was
// installed is kept too, but never put back: the rollback checks it against its manifest.
TEST(RollbackTest, AnUpdateResumedAfterAStoppedPassStillKeepsWhatItReplaces) {
  {
    TwoReleases r(/*interrupted=*/true);
    const fs::path kept = r.h->storage / "rollback/files";
    EXPECT_EQ(ReadText(kept / "hotfix.unity3d"), r.v1["hotfix.unity3d"]);
    EXPECT_EQ(ReadText(kept / "dir/b.bin"), r.v1["dir/b.bin"]);
    r.Start(false);
    r.Start(false);
    LaunchGuard().BeforeUpdate();
    r.ExpectVersion1();
  }
  TwoReleases r;
  r.c.Set("dir/b.bin", std::string(7000, 'C'));
  r.c.Publish();
  r.server->Break(test::kEveryContentFile, test::Fault::ServerError);
  ASSERT_TRUE(r.h->RunPass());
  EXPECT_EQ(r.h->exceptions, 1);
  r.server->Heal();
  WriteFile(r.h->storage / "dir/b.bin", "changed by something else");
  EXPECT_TRUE(r.h->RunPass());
  StateFiles storage(platform::HostFileSystem(), r.h->storage.string() + "/");
  const ReleaseBackup::Restored restored = ReleaseBackup(storage).Restore();
  EXPECT_EQ(restored.notVouched, std::vector<std::string>{"dir/b.bin"});
  EXPECT_FALSE(Exists(r.h->storage / "dir/b.bin"));  // fetched again by the next update
  EXPECT_EQ(ReadText(r.h->storage / "ver.txt"), r.v2Line);
}

TEST(RollbackTest, FailedStartsInARowRollBackAndTheBadVersionIsNotFetchedAgain) {
  TwoReleases r;
  r.Start(false);
  LaunchGuard().BeforeUpdate();  // one failed start is not enough
  EXPECT_EQ(ReadText(r.h->storage / "ver.txt"), r.v2Line);
  r.Start(false);
  LaunchGuard().BeforeUpdate();
  r.ExpectVersion1();
  EXPECT_FALSE(Exists(r.h->storage / "rollback/release.txt"));
  EXPECT_FALSE(Exists(r.h->storage / "rollback/files/hotfix.unity3d"));
  EXPECT_EQ(r.h->host.log()
                .Containing("failed 2 starts in a row: rolling back to the release before it")
                .size(),
            1u);

  // The server still offers version 2: it is not installed again.
  const int before = r.server->Count("hotfix.unity3d");
  ASSERT_TRUE(r.h->RunPass());
  EXPECT_EQ(r.server->Count("hotfix.unity3d"), before);
  EXPECT_EQ(r.server->Count("dllfiles.txt"), 2);
  EXPECT_EQ(r.h->host.log().Containing("was rolled back on this device").size(), 1u);
  r.ExpectVersion1();
  EXPECT_EQ(r.h->exceptions, 0);
  // The restored release starts; its starts are counted afresh.
  r.Start(true);
  LaunchGuard().BeforeUpdate();
  r.ExpectVersion1();

  // A newer release installs.
  r.c.Set("hotfix.unity3d", "hotfix bundle bytes, version 3");
  r.c.Publish();
  ASSERT_TRUE(r.h->RunPass());
  EXPECT_EQ(ReadText(r.h->storage / "ver.txt"), ReadText(r.c.tree / "updatever.txt"));
  r.h->ExpectStorageMatches(r.c);
}

TEST(RollbackTest, TwoHealthyStartsLetTheKeptFilesGo) {
  TwoReleases r;
  r.Start(false);  // a failure between healthy starts does not reset their count
  r.Start(true);
  EXPECT_TRUE(Exists(r.h->storage / "rollback/files/hotfix.unity3d"));
  r.Start(true);
  EXPECT_FALSE(Exists(r.h->storage / "rollback/files/hotfix.unity3d"));
  EXPECT_FALSE(Exists(r.h->storage / "rollback/release.txt"));
  // Nothing left to go back to: failures are only counted.
  r.Start(false);
  r.Start(false);
  LaunchGuard().BeforeUpdate();
  EXPECT_EQ(ReadText(r.h->storage / "ver.txt"), r.v2Line);
  EXPECT_EQ(r.h->host.log().Containing("no earlier release is kept to go back to").size(), 1u);
}

TEST(RollbackTest, TheConfigurationSetsHowManyFailuresAndZeroKeepsNothing) {
  {
    TwoReleases r;
    server::URLConfig config;
    config.rollbackAfterFailedStarts = 3;
    server::B_PhpManager::config = config;
    for (int i = 0; i < 2; ++i) r.Start(false);
    LaunchGuard().BeforeUpdate();
    EXPECT_EQ(ReadText(r.h->storage / "ver.txt"), r.v2Line);
    r.Start(false);
    LaunchGuard().BeforeUpdate();
    r.ExpectVersion1();
  }
  server::URLConfig off;
  off.rollbackAfterFailedStarts = 0;
  server::B_PhpManager::config = off;
  TwoReleases r;
  EXPECT_FALSE(Exists(r.h->storage / "rollback"));
  server::B_PhpManager::config.reset();
}

// A restore that finds a kept copy missing (a power loss took the move) puts back what it
// has and stops vouching for the rest, which the next update fetches.
TEST(RollbackTest, AKeptCopyThatIsGoneIsNotVouchedFor) {
  TwoReleases r;
  fs::remove(r.h->storage / "rollback/files/dir/b.bin");
  r.Start(false);
  r.Start(false);
  LaunchGuard().BeforeUpdate();
  EXPECT_EQ(ReadText(r.h->storage / "hotfix.unity3d"), r.v1["hotfix.unity3d"]);
  EXPECT_FALSE(Exists(r.h->storage / "dir/b.bin"));
  EXPECT_EQ(ReadText(r.h->storage / "updatedllfiles.txt").find("dir/b.bin"), std::string::npos);
  // Back to version 1 on the server: the dropped file comes again.
  r.c.files = r.v1;
  for (const auto& [path, bytes] : r.v1) r.c.Set(path, bytes);
  fs::remove(r.c.source / "new/only.txt");
  r.c.files.erase("new/only.txt");
  r.c.Publish();
  r.c.ReplaceManifest(ReadText(r.c.tree / "dllfiles.txt") + "{'x.txt','" + platform::Md5Hex("x") +
                      "','1'}\n");  // a version not rolled back
  WriteFile(r.c.tree / "x.txt", "x");
  ASSERT_TRUE(r.h->RunPass());
  EXPECT_EQ(ReadText(r.h->storage / "dir/b.bin"), r.v1["dir/b.bin"]);
}

// A folder of storage that became a link after the update is never written or deleted
// through by a restore: what lies behind it stays as it is, and the base manifest stops
// vouching for the paths it hides.
TEST(RollbackTest, ARestoreNeverGoesThroughALink) {
  TwoReleases r;
  const fs::path outside = r.h->storage.parent_path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "b.bin", "not the launcher's");
  WriteFile(outside / "only.txt", "not the launcher's either");
  for (const char* folder : {"dir", "new"}) {
    fs::remove_all(r.h->storage / folder);
    fs::create_symlink(outside, r.h->storage / folder);
  }
  r.Start(false);
  r.Start(false);
  LaunchGuard().BeforeUpdate();
  EXPECT_EQ(ReadText(outside / "b.bin"), "not the launcher's");            // no kept copy moved in
  EXPECT_EQ(ReadText(outside / "only.txt"), "not the launcher's either");  // nor deleted
  EXPECT_TRUE(fs::is_symlink(r.h->storage / "dir"));
  EXPECT_EQ(ReadText(r.h->storage / "hotfix.unity3d"), r.v1["hotfix.unity3d"]);
  EXPECT_EQ(ReadText(r.h->storage / "ver.txt"), r.v1Line);
  EXPECT_EQ(ReadText(r.h->storage / "updatedllfiles.txt").find("dir/b.bin"), std::string::npos);
  EXPECT_EQ(
      r.h->host.log().Containing((r.h->storage / "dir").string() + " is a symbolic link").size(),
      1u);
}

// The list of paths a backup may have to put back, torn at its end by a power loss while a
// pass began a backup of the same release: the next pass's paths are still listed whole, and
// a file it keeps is put back.
TEST(RollbackTest, AListOfKeptPathsTornByAPowerLossStillTakesTheNextPaths) {
  platform::testing::MemoryFileSystem disk;
  StateFiles storage(disk, "/s/");
  ResMap base;
  ResInfo entry;
  entry.md5Path = "hotfix.unity3d";
  entry.md5 = platform::Md5Hex("release 1");
  entry.size = 9;
  base.Set(entry);
  ReleaseBackup(storage).Begin(std::string("v1"), base, {"a.bin"});
  disk.SetFile("/s/rollback/paths.txt", "a.bin\nd/half-writ");  // the torn append
  disk.SetFile("/s/hotfix.unity3d", "release 1");
  ReleaseBackup backup(storage);
  backup.Begin(std::string("v1"), base, {"hotfix.unity3d"});
  EXPECT_TRUE(backup.Keep("hotfix.unity3d"));
  disk.SetFile("/s/hotfix.unity3d", "release 2");
  backup.SetTarget("v2");
  const ReleaseBackup::Restored restored = backup.Restore();
  EXPECT_EQ(restored.filesPutBack, 1);
  EXPECT_EQ(disk.ReadFile("/s/hotfix.unity3d"), "release 1");
  EXPECT_EQ(restored.notVouched, std::vector<std::string>{});
}

}  // namespace
}  // namespace hotlaunch::update
