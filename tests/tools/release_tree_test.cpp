// publish --release through the binary: each release in a folder of its own, files shared
// between releases stored once, a release folder never written again, serials that pass
// every statement under the content root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

// Runs the publish command on a private copy of the sample game and checks the folders, exit codes
// and messages it leaves. Studio holds the temporary directory with the game and the content root,
// and each test publishes into that one root several times, so later steps depend on the releases
// and serials made by earlier ones. Files and Inode then tell whether a release kept its bytes and
// whether two releases share a stored file.
struct Studio {
  platform::testing::TempDir dir;
  // Members are initialised in declaration order, so dir must stay above root, and root above
  // content.
  fs::path root = dir.path();
  fs::path content = root / "content";
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);

  Studio() {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
  }
  testsupport::ProcessResult Publish(int gameVersion, const std::string& extra) {
    // The version is the one input that changes between publishes, so two calls with the same
    // number build from the same game files. `extra` goes to the shell as it is: it can hold
    // several options, and the caller must quote any path in it.
    Write(root / "game/hotfix/YConfig.lua", "GameConfig = { title = 'Sample game', version = " +
                                                std::to_string(gameVersion) + " }\n");
    return RunCommand(binary + " publish --quiet --game " + ShellQuote((root / "game").string()) +
                      " --out " + ShellQuote(content.string()) + " " + extra);
  }
  fs::path Release(const std::string& id) const { return content / "releases" / id; }
};

// Every file of a folder with the MD5 of its bytes.
std::map<std::string, std::string> Files(const fs::path& dir) {
  // Keys are paths relative to `dir`, so comparing two of these maps shows an added, missing or
  // altered file.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      files[fs::relative(e.path(), dir).generic_string()] = platform::Md5Hex(Read(e.path()));
  return files;
}

ino_t Inode(const fs::path& file) {
  // EXPECT is used because gtest's ASSERT macros need a function that returns void. Inode numbers
  // identify a file only within one file system, which holds here as both trees lie under one
  // content root.
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_ino;
}

TEST(ReleaseTreeTest, EachReleaseHasAFolderOfItsOwnAndSharedFilesAreStoredOnce) {
  Studio s;
  auto first = s.Publish(1, "--release r1");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("release r1 in " + s.Release("r1").string()), std::string::npos)
      << first.out;
  auto second = s.Publish(2, "--release r2");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("1 changed since the previous publish"), std::string::npos)
      << second.out;

  const fs::path a = s.Release("r1") / "StreamingAssets", b = s.Release("r2") / "StreamingAssets";
  for (const fs::path& tree : {a, b})
    for (const char* file : {"dllfiles.txt", "updatever.txt", "updatever.version", "aot.unity3d",
                             "hotfix.unity3d", "xhotfix/base.unity3d", "data/levels.json"})
      EXPECT_TRUE(fs::is_regular_file(tree / file)) << tree / file;
  // The same bytes are one file; the changed bundle is not.
  EXPECT_EQ(Inode(a / "aot.unity3d"), Inode(b / "aot.unity3d"));
  EXPECT_EQ(Inode(a / "data/levels.json"), Inode(b / "data/levels.json"));
  // Only the version in YConfig.lua differs between r1 and r2, and that file goes into the hotfix
  // bundle, so this one must not be shared.
  EXPECT_NE(Inode(a / "hotfix.unity3d"), Inode(b / "hotfix.unity3d"));
  EXPECT_NE(Read(a / "updatever.txt"), Read(b / "updatever.txt"));
  // The content root holds no single tree of its own, and no draft was left behind.
  EXPECT_FALSE(fs::exists(s.content / "dllfiles.txt"));
  // .files is the one entry allowed besides the two releases; a leftover draft under another name
  // fails here.
  for (const auto& e : fs::directory_iterator(s.content / "releases"))
    EXPECT_TRUE(e.path().filename() == "r1" || e.path().filename() == "r2" ||
                e.path().filename() == ".files")
        << e.path();
  const std::string info = Read(s.Release("r2") / "release.json");
  EXPECT_NE(info.find("\"id\":\"r2\""), std::string::npos) << info;
  // The version recorded in release.json must equal the first 32 characters of the release's own
  // updatever.txt.
  EXPECT_NE(info.find("\"version\":\"" + Read(b / "updatever.txt").substr(0, 32) + "\""),
            std::string::npos)
      << info;

  // A release is never written again, and a publish that fails leaves no folder.
  const auto before = Files(s.Release("r1"));
  // Version 3 differs from the version 1 that r1 was built from, so writing into r1 would show in
  // the map compared below.
  auto again = s.Publish(3, "--release r1");
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_NE(again.err.find("release r1 exists"), std::string::npos) << again.err;
  EXPECT_EQ(Files(s.Release("r1")), before);
  const std::string prefab = Read(s.root / "game/base/Game.prefab");
  // Without this prefab the game cannot be built, which makes the publish fail for a reason other
  // than its arguments.
  fs::remove(s.root / "game/base/Game.prefab");
  auto broken = s.Publish(3, "--release r3");
  EXPECT_EQ(broken.exitCode, 2);
  EXPECT_FALSE(fs::exists(s.Release("r3")));
  // The three entries are r1, r2 and .files, so the failed publish added nothing under any name.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.content / "releases"), {}), 3);
  // The prefab goes back so that the cases below are refused for their options and not for a
  // missing input.
  Write(s.root / "game/base/Game.prefab", prefab);

  struct Case {
    std::string extra;
    const char* says;
  };
  const Case refused[] = {
      {"--release ../x", "--release"},
      {"--release .hidden", "--release"},
      {"--release r9 --packs", "not with --release"},
      {"--release r9 --patches-from 2", "not with --release"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.extra);
    auto run = s.Publish(4, c.extra);
    EXPECT_EQ(run.exitCode, 2);
    // Exit code 2 is shared by several failures, so the message must also name the option at
    // fault.
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(s.Release("r9")));
  }
}

TEST(ReleaseTreeTest, SignedSerialsPassEveryStatementUnderTheContentRoot) {
  Studio s;
  auto keys = RunCommand(s.binary + " keygen --out " + ShellQuote((s.root / "keys").string()));
  ASSERT_EQ(keys.exitCode, 0) << keys.err;
  const std::string sign =
      "--product sample --sign-key " + ShellQuote((s.root / "keys/release-private.pem").string());
  // The single tree first, then releases beside it, then the single tree again.
  const std::pair<std::string, const char*> steps[] = {
      {sign, "serial 1,"},
      {sign + " --release r1", "serial 2,"},
      {sign + " --release r2", "serial 3,"},
      {sign, "serial 4,"},
      {sign + " --release r3", "serial 5,"},
  };
  // The version stays 1 through all the steps, so the serial must rise even when the game has not
  // changed.
  int version = 1;
  for (const auto& [extra, serial] : steps) {
    SCOPED_TRACE(extra);
    auto run = s.Publish(version, extra);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The comma closes the number: "serial 1," does not match "serial 10,".
    EXPECT_NE(run.out.find(serial), std::string::npos) << run.out;
  }
  EXPECT_NE(Read(s.Release("r2") / "release.json").find("\"serial\":3"), std::string::npos);
  // The backslashes are part of the searched text, since the statement is stored as a JSON string
  // inside updaterelease.json and its quotes are escaped there.
  EXPECT_NE(Read(s.Release("r2") / "StreamingAssets/updaterelease.json").find("\\\"serial\\\":3"),
            std::string::npos);
  // Another game's release under the same root is refused.
  auto other = s.Publish(2, "--product other --release r4 --sign-key " +
                                ShellQuote((s.root / "keys/release-private.pem").string()));
  EXPECT_EQ(other.exitCode, 2);
  // The refusal names the product that already owns this root, "sample", and not just the one
  // passed in.
  EXPECT_NE(other.err.find("\"sample\""), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(s.Release("r4")));

  // The single tree never writes into the release folders.
  Write(s.root / "extra/releases/r1/StreamingAssets/dllfiles.txt", "forged\n");
  // This publishes a ready folder with --source, so it does not go through Publish. The folder's
  // relative path, releases/r1/StreamingAssets/dllfiles.txt, would land exactly on r1's file under
  // the content root.
  auto into =
      RunCommand(s.binary + " publish --quiet --source " + ShellQuote((s.root / "extra").string()) +
                 " --out " + ShellQuote(s.content.string()));
  EXPECT_EQ(into.exitCode, 2);
  EXPECT_NE(into.err.find("holds its release folders"), std::string::npos) << into.err;
  EXPECT_NE(Read(s.Release("r1") / "StreamingAssets/dllfiles.txt"), "forged\n");
}

}  // namespace
}  // namespace hotlaunch
