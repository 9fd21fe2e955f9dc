// Rollback and what a device starts, through the hotlaunch binary: a release whose first
// module throws at load, and
// one whose process is killed after the hand-over and before the game's healthy mark, are
// each rolled back after two launches; the release before starts, the bad version is not
// fetched again, and a newer good release installs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/text_checks.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

constexpr const char* kKeys = R"("url":{"phpKey":"rb-php-1","reportKey":"rb-report-2"})";

using testsupport::Occurrences;

// The sample game, served by `hotlaunch serve`, launched into one storage directory.
struct Device {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  std::unique_ptr<testsupport::BackgroundProcess> serve;

  // `extraConfig` goes into config.json.
  explicit Device(const std::string& extraConfig = "") {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
    Write(root / "keys.json", std::string("{") + kKeys + "}");
    EXPECT_EQ(Publish(), 0);
    serve = std::make_unique<testsupport::BackgroundProcess>(
        binary + " serve --quiet --port 0 --port-file " + ShellQuote((root / "port").string()) +
            " --config " + ShellQuote((root / "keys.json").string()) + " --content " +
            ShellQuote((root / "content").string()) + " --db " +
            ShellQuote((root / "telemetry.sqlite").string()),
        (root / "serve.out").string(), (root / "serve.err").string());
    std::string port = testsupport::WaitForFile((root / "port").string(), 10);
    EXPECT_FALSE(port.empty());
    if (!port.empty()) port.pop_back();
    const std::string base = "http://127.0.0.1:" + port + "/";
    Write(root / "res/GameVersion.json", R"({"FormalSdk":true,"VersionCode":"1.0.0"})");
    Write(root / "res/config.json", R"({"game_code":"rb","center3":")" + base +
                                        R"(","reportURL":")" + base + R"(report",)" + kKeys +
                                        extraConfig + "}");
  }
  int Publish() {
    return RunCommand(binary + " publish --quiet --game " + ShellQuote((root / "game").string()) +
                      " --out " + ShellQuote((root / "content").string()))
        .exitCode;
  }
  void SetVersion(int version) {
    Write(root / "game/hotfix/YConfig.lua",
          "GameConfig = { title = 'Sample game', version = " + std::to_string(version) + " }\n");
  }
  std::string Command(const std::string& extra) const {
    return binary + " run --fps 60 --data " + ShellQuote((root / "data").string()) +
           " --resources " + ShellQuote((root / "res").string()) + " " + extra;
  }
  testsupport::ProcessResult Launch(const std::string& extra = "--frames 150") {
    return RunCommand(Command(extra));
  }
  // A launch killed with SIGKILL as soon as its log shows `line`; its log.
  std::string LaunchKilledAfter(const std::string& line) {
    const fs::path err = root / "killed.err";
    fs::remove(err);  // the last run's log would show the line at once
    testsupport::BackgroundProcess run(Command(""), (root / "killed.out").string(), err.string());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Read(err).find(line) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.Stop(), 128 + SIGKILL);
    return Read(err);
  }
  std::string Funnel() {
    return RunCommand(binary + " serve --report --db " +
                      ShellQuote((root / "telemetry.sqlite").string()))
        .out;
  }
};

TEST(RollbackEndToEndTest, AReleaseWhoseFirstModuleThrowsIsRolledBackAfterTwoLaunches) {
  Device d;
  auto first = d.Launch();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_NE(first.err.find("GameMain: the game runs: Sample game v1"), std::string::npos);

  d.SetVersion(2);
  Write(d.root / "game/hotfix/yBroken.lua", "error('release 2 is broken')\n");
  ASSERT_EQ(d.Publish(), 0);
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    auto bad = d.Launch("");  // a failed start ends the run by itself
    EXPECT_EQ(bad.exitCode, 3) << bad.err;
    EXPECT_NE(bad.err.find("release 2 is broken"), std::string::npos) << bad.err;
    EXPECT_EQ(Occurrences(bad.err, "DownSize"), launch == 1 ? 1u : 0u) << bad.err;
  }
  auto back = d.Launch();
  EXPECT_EQ(back.exitCode, 0) << back.err;
  EXPECT_NE(back.err.find("failed 2 starts in a row: rolling back"), std::string::npos) << back.err;
  EXPECT_NE(back.err.find("was rolled back on this device"), std::string::npos) << back.err;
  EXPECT_EQ(Occurrences(back.err, "DownSize"), 0u) << "the bad version is fetched again";
  EXPECT_NE(back.err.find("GameMain: the game runs: Sample game v1"), std::string::npos)
      << back.err;
  auto again = d.Launch();
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(Occurrences(again.err, "DownSize"), 0u);
  EXPECT_NE(again.err.find("Sample game v1"), std::string::npos);

  d.SetVersion(3);
  fs::remove(d.root / "game/hotfix/yBroken.lua");
  ASSERT_EQ(d.Publish(), 0);
  auto newer = d.Launch();
  EXPECT_EQ(newer.exitCode, 0) << newer.err;
  EXPECT_NE(newer.err.find("GameMain: the game runs: Sample game v3"), std::string::npos)
      << newer.err;
  EXPECT_NE(d.Funnel().find("20500   HotfixDLLRollBack                         1"),
            std::string::npos)
      << d.Funnel();
  EXPECT_EQ(d.serve->Stop(), 0);
}

// A bad release whose update cannot finish (one of its files is missing on the host) never
// runs, not even in part: the release before starts on every launch and nothing is counted
// against it; what the failed passes staged is not fetched again, and a fixed release
// installs.
TEST(RollbackEndToEndTest, AReleaseThatCannotBeFetchedWholeNeverRunsAndTheNextOneInstalls) {
  Device d;
  auto first = d.Launch();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_NE(first.err.find("GameMain: the game runs: Sample game v1"), std::string::npos);

  d.SetVersion(2);
  Write(d.root / "game/hotfix/yBroken.lua", "error('release 2 is broken')\n");
  Write(d.root / "game/content/data/extra.bin", std::string(300'000, 'x'));
  ASSERT_EQ(d.Publish(), 0);
  fs::remove(d.root / "content/data/extra.bin");  // the host lost one file
  for (int launch = 1; launch <= 3; ++launch) {
    SCOPED_TRACE(launch);
    auto run = d.Launch();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("下载异常"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("GameMain: the game runs: Sample game v1"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("release 2 is broken"), std::string::npos) << "release 2 ran";
    EXPECT_EQ(run.err.find("starts in a row"), std::string::npos) << run.err;
    // The first pass staged hotfix.unity3d; the later ones only try the missing file.
    EXPECT_EQ(Occurrences(run.err, "File hotfix.unity3d DownSize"), launch == 1 ? 1u : 0u);
  }

  d.SetVersion(3);
  fs::remove(d.root / "game/hotfix/yBroken.lua");
  ASSERT_EQ(d.Publish(), 0);
  auto fixed = d.Launch();
  EXPECT_EQ(fixed.exitCode, 0) << fixed.err;
  EXPECT_NE(fixed.err.find("GameMain: the game runs: Sample game v3"), std::string::npos)
      << fixed.err;
  EXPECT_EQ(Occurrences(fixed.err, "File data/extra.bin DownSize"), 1u) << fixed.err;
  EXPECT_EQ(fixed.err.find("下载异常"), std::string::npos) << fixed.err;
  EXPECT_FALSE(fs::exists(d.root / "data/staging"));
  EXPECT_EQ(d.serve->Stop(), 0);
}

// A run that stands in for a phone with 6 MiB free: an update of 8 MiB fetches nothing,
// the storage cleaning is opened and answered (the desktop's answers at once), there is
// still too little space, and the release installed starts. With room, it installs.
TEST(RollbackEndToEndTest, APhoneWithoutRoomForTheUpdateFetchesNothingAndStartsWhatItHas) {
  Device d;
  ASSERT_EQ(d.Launch().exitCode, 0);
  d.SetVersion(2);
  Write(d.root / "game/content/data/large.bin", std::string(8 << 20, 'L'));
  ASSERT_EQ(d.Publish(), 0);
  auto full = d.Launch("--frames 150 --free-space 6M");
  EXPECT_EQ(full.exitCode, 0) << full.err;
  EXPECT_NE(full.err.find("not enough free space for the update: "), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("6291456 free; nothing is fetched, the storage cleaning is opened"),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("still not enough free space after the storage cleaning"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(Occurrences(full.err, "DownSize"), 0u) << full.err;
  EXPECT_NE(full.err.find("下载异常 已下载0 等待数:0 总文件数:2"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("GameMain: the game runs: Sample game v1"), std::string::npos)
      << full.err;
  auto roomy = d.Launch("--frames 150 --free-space 1G");
  EXPECT_EQ(roomy.exitCode, 0) << roomy.err;
  EXPECT_NE(roomy.err.find("GameMain: the game runs: Sample game v2"), std::string::npos)
      << roomy.err;
  EXPECT_EQ(d.serve->Stop(), 0);
}

TEST(RollbackEndToEndTest, AReleaseKilledBeforeItsHealthyMarkIsRolledBackAfterTwoLaunches) {
  Device d(R"(,"healthyMark":"game")");
  // The game marks itself healthy a few frames after the hand-over, unless told not to.
  Write(d.root / "game/hotfix/Health.lua",
        "local Health = {}\n"
        "function Health:Awake() self.frames = 0 end\n"
        "function Health:Update()\n"
        "  self.frames = self.frames + 1\n"
        "  if self.frames == 10 and not GameConfig.neverHealthy then\n"
        "    print('Health: healthy') LoadDll.MarkHealthy() end\n"
        "end\n"
        "hotlaunch.RegisterComponent('Health', Health)\n");
  std::string prefab = Read(d.root / "game/base/Game.prefab");
  prefab.replace(prefab.find(R"({"class": "GameMain"})"), 21,
                 R"({"class": "GameMain"}, {"class": "Health"})");
  Write(d.root / "game/base/Game.prefab", prefab);
  ASSERT_EQ(d.Publish(), 0);
  auto first = d.Launch();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_NE(first.err.find("is healthy"), std::string::npos) << first.err;

  Write(d.root / "game/hotfix/YConfig.lua",
        "GameConfig = { title = 'Sample game', version = 2, neverHealthy = true }\n");
  ASSERT_EQ(d.Publish(), 0);
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    std::string log = d.LaunchKilledAfter("2等待启动 。。。");
    EXPECT_NE(log.find("Sample game v2"), std::string::npos) << log;
    EXPECT_EQ(log.find("is healthy"), std::string::npos) << log;
  }
  auto back = d.Launch();
  EXPECT_EQ(back.exitCode, 0) << back.err;
  EXPECT_NE(back.err.find("failed 2 starts in a row: rolling back"), std::string::npos) << back.err;
  EXPECT_EQ(Occurrences(back.err, "DownSize"), 0u) << back.err;
  EXPECT_NE(back.err.find("GameMain: the game runs: Sample game v1"), std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find("Health: healthy"), std::string::npos) << back.err;

  d.SetVersion(3);
  ASSERT_EQ(d.Publish(), 0);
  auto newer = d.Launch();
  EXPECT_EQ(newer.exitCode, 0) << newer.err;
  EXPECT_NE(newer.err.find("GameMain: the game runs: Sample game v3"), std::string::npos)
      << newer.err;
  EXPECT_EQ(d.serve->Stop(), 0);
}

}  // namespace
}  // namespace hotlaunch
