// What publish refuses because it would break every device: a module that does not
// compile as the launcher loads it, and an unsigned release into a tree that signed
// launchers take only signed releases from. Through the binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

struct Project {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);

  Project() {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
  }
  testsupport::ProcessResult Publish(const std::string& extra, const std::string& out = "content") {
    return RunCommand("cd " + ShellQuote(root.string()) + " && " + binary +
                      " publish --quiet --game game --out " + out + " " + extra);
  }
  std::string SignKey() {
    if (!fs::exists(root / "keys")) {
      EXPECT_EQ(
          RunCommand(binary + " keygen --out " + ShellQuote((root / "keys").string())).exitCode, 0);
    }
    return "--sign-key keys/release-private.pem --product sample";
  }
};

TEST(PublishRefusalsTest, AModuleThatDoesNotCompileIsRefusedWithItsNameLineAndLuasMessage) {
  Project p;
  const std::string good = Read(p.root / "game/hotfix/GameMain.lua");
  // After a blank line below the module's last: its line number.
  const std::string line = std::to_string(std::count(good.begin(), good.end(), '\n') + 2);
  Write(p.root / "game/hotfix/GameMain.lua", good + "\nlocal broken = = 1\n");
  Write(p.root / "game/hotfix/yUnclosed.lua", "if GameConfig then\n  print('x')\n");
  Write(p.root / "game/hotfix/Fails.lua", "error('only when it runs')\n");  // compiles
  auto r = p.Publish("");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(
      r.err,
      "hotlaunch publish: nothing published:\n"
      "game/hotfix/GameMain.lua: module GameMain does not compile, line " +
          line +
          ": unexpected symbol near '='\n"
          "game/hotfix/yUnclosed.lua: module yUnclosed does not compile, line 3: 'end' expected "
          "(to close 'if' at line 1) near <eof>\n");
  EXPECT_FALSE(fs::exists(p.root / "content"));

  // Fixed, the same tree publishes; a module that fails only when it runs is not publish's
  // to judge.
  Write(p.root / "game/hotfix/GameMain.lua", good);
  Write(p.root / "game/hotfix/yUnclosed.lua", "if GameConfig then\n  print('x')\nend\n");
  EXPECT_EQ(p.Publish("").exitCode, 0);
}

TEST(PublishRefusalsTest, UnsignedIntoASignedTreeIsRefusedUnlessTheTreeGoesUnsigned) {
  Project p;
  const std::string sign = p.SignKey();
  ASSERT_EQ(p.Publish(sign).exitCode, 0);
  const fs::path statement = p.root / "content/updaterelease.json";
  const std::string version = Read(p.root / "content/updatever.txt");
  const std::string signedStatement = Read(statement);
  ASSERT_FALSE(signedStatement.empty());

  Write(p.root / "game/hotfix/YConfig.lua",
        "GameConfig = { title = 'Sample game', version = 2 }\n");
  auto refused = p.Publish("");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(refused.err, "hotlaunch publish: nothing published:\n" + statement.string() +
                             " holds a signed release, and launchers built with releaseKeys "
                             "would refuse an unsigned one: publish with --sign-key, or with "
                             "--unsigned to make the tree unsigned from now on (its statement "
                             "is removed)\n");
  EXPECT_EQ(Read(statement), signedStatement);
  EXPECT_EQ(Read(p.root / "content/updatever.txt"), version) << "nothing written";

  auto both = p.Publish(sign + " --unsigned");
  EXPECT_EQ(both.exitCode, 2);
  EXPECT_NE(both.err.find("--unsigned and --sign-key ask for opposite things"), std::string::npos);

  auto unsignedNow = p.Publish("--unsigned");
  EXPECT_EQ(unsignedNow.exitCode, 0) << unsignedNow.err;
  EXPECT_NE(unsignedNow.out.find("release statement removed: the tree is unsigned from now on"),
            std::string::npos)
      << unsignedNow.out;
  EXPECT_FALSE(fs::exists(statement));
  EXPECT_NE(Read(p.root / "content/updatever.txt"), version);
  // From now on the tree is unsigned: plain publishes go through.
  EXPECT_EQ(p.Publish("").exitCode, 0);
  // Signed again, its serials go on above those devices took: they would refuse a lower one.
  Write(p.root / "game/hotfix/YConfig.lua",
        "GameConfig = { title = 'Sample game', version = 3 }\n");
  auto again = p.Publish(sign);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("signed release statement: serial 2, for sample"), std::string::npos)
      << again.out;
}

TEST(PublishRefusalsTest, AnUnsignedReleaseBesideSignedOnesIsRefusedToo) {
  Project p;
  const std::string sign = p.SignKey();
  ASSERT_EQ(p.Publish(sign + " --release r1").exitCode, 0);
  auto refused = p.Publish("--release r2");
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("holds a signed release"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(p.root / "content/releases/r2"));
  // The releases before it stay as they were: only the new one is unsigned.
  ASSERT_EQ(p.Publish("--release r2 --unsigned").exitCode, 0);
  EXPECT_TRUE(fs::exists(p.root / "content/releases/r1/StreamingAssets/updaterelease.json"));
  EXPECT_FALSE(fs::exists(p.root / "content/releases/r2/StreamingAssets/updaterelease.json"));
}

// A content tree beside the game tree whose name begins with the game tree's is no overlap.
TEST(PublishRefusalsTest, ANeighbourWhoseNameBeginsWithTheGameTreesIsNoOverlap) {
  Project p;
  EXPECT_EQ(p.Publish("", "game-content").exitCode, 0);
  auto inside = p.Publish("", "game/content-out");
  EXPECT_EQ(inside.exitCode, 2);
  EXPECT_NE(inside.err.find("must lie outside"), std::string::npos) << inside.err;
}

}  // namespace
}  // namespace hotlaunch
