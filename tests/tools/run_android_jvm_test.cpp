// `hotlaunch run --sdk android` as a user runs it: the real binary starts its JVM, the
// app's activity and the implementation the build record selects, and the phone answers
// from a device profile. A loopback server plays version server, telemetry endpoint and
// content host, and records what the launcher sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/text_checks.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

constexpr const char* kKeys = R"("url":{"phpKey":"android-php-1","reportKey":"android-report-2"})";

struct AndroidRun {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  testsupport::LoopbackServer server;

  // Publishes a game tree, the sample game by default (content and app package), and
  // serves it.
  void ServeSampleGame(const fs::path& game = fs::path(HOTLAUNCH_SOURCE_DIR) /
                                              "examples/sample-game") {
    auto published =
        RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " publish --quiet --game " +
                   ShellQuote(game.string()) + " --out " + ShellQuote((root / "content").string()) +
                   " --app-package " + ShellQuote((root / "package").string()));
    ASSERT_EQ(published.exitCode, 0) << published.err;
    ASSERT_TRUE(server.server().set_mount_point("/StreamingAssets", (root / "content").string()));
    server.server().Get(
        R"(.*/getVersion)", [this](const httplib::Request&, httplib::Response& res) {
          const std::string reply =
              R"({"code":1000,"data":{"resUrl":")" + platform::EscapeDataString(server.Base()) +
              R"(","md5":"","md5From":"","cdnDomain":[],"verifyApp":0,"extend":{}}})";
          res.set_content(platform::DeflateZlib(reply), "application/octet-stream");
        });
    server.server().Get(R"(.*log)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server.Start();
    Write(root / "res/config.json", R"({"game_code":"android","center3":")" + server.Base() +
                                        R"(","reportURL":")" + server.Base() + R"(report",)" +
                                        kKeys + "}");
  }
  std::string Command(const std::string& gameVersion, const std::string& profile,
                      const std::string& extra) {
    Write(root / "res/GameVersion.json", gameVersion);
    Write(root / "phone.json", profile);
    fs::create_directories(root / "package");  // without a published game: an empty package
    return ShellQuote(HOTLAUNCH_BINARY) + " run --data " + ShellQuote((root / "data").string()) +
           " --package " + ShellQuote((root / "package").string()) + " --resources " +
           ShellQuote((root / "res").string()) + " --sdk android --device " +
           ShellQuote((root / "phone.json").string()) + " " + extra;
  }
  testsupport::ProcessResult Launch(const std::string& gameVersion, const std::string& profile,
                                    const std::string& extra) {
    return RunCommand(Command(gameVersion, profile, extra));
  }
  // The decoded query texts of the requests whose path ends in `suffix`.
  std::vector<std::string> Queries(const std::string& suffix) const {
    std::vector<std::string> queries;
    for (const auto& r : server.Requests())
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        queries.push_back(platform::PercentDecode(r.target.substr(r.target.find('?') + 1)));
    return queries;
  }
};

TEST(RunAndroidTest, FormalBuildSendsTheProfileChannelAndTheGameGetsTheLoginAnswer) {
  AndroidRun run;
  run.ServeSampleGame();
  auto r = run.Launch(R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1})",
                      R"({"packageId": "ch-test", "answers": {"Login":
                          {"text": "{\"uid\":\"7\"}", "afterFrames": 3}}})",
                      "--fps 60 --frames 150");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[info] vorlensdk OnSdkInitSuccess"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[info] GameMain: login answer {\"uid\":\"7\"}"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("[error]"), std::string::npos) << r.err;

  const auto versionQueries = run.Queries("getVersion");
  ASSERT_EQ(versionQueries.size(), 1u) << r.err;
  EXPECT_NE(versionQueries[0].find("&channelId=ch-test&"), std::string::npos) << versionQueries[0];
  const auto reports = run.Queries("log");
  ASSERT_GE(reports.size(), 5u) << r.err;
  for (const std::string& report : reports)
    EXPECT_NE(report.find(R"("game_channel_id":"ch-test")"), std::string::npos) << report;
}

// A channel SDK that answers with nothing: the reports say null, the version query (whose
// parameters are texts) sends the empty channel.
TEST(RunAndroidTest, AnAbsentChannelIsNullInTheReportsAndEmptyInTheQuery) {
  AndroidRun run;
  run.ServeSampleGame();
  auto r = run.Launch(R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1})",
                      R"({"packageId": null, "imei": [null, "35-209900-176148-1"]})",
                      "--fps 60 --frames 90");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto versionQueries = run.Queries("getVersion");
  ASSERT_EQ(versionQueries.size(), 1u) << r.err;
  EXPECT_NE(versionQueries[0].find("&channelId=&"), std::string::npos) << versionQueries[0];
  // A null IMEI ends the chain: slot 1 is not asked, and the Android id stands in.
  EXPECT_EQ(versionQueries[0].find("35-209900-176148-1"), std::string::npos) << versionQueries[0];
  const auto reports = run.Queries("log");
  ASSERT_GE(reports.size(), 5u) << r.err;
  for (const std::string& report : reports)
    EXPECT_NE(report.find(R"("game_channel_id":null,)"), std::string::npos) << report;
}

TEST(RunAndroidTest, PlainBuildSendsTheImeiOfSlotOneWhenSlotZeroIsEmpty) {
  AndroidRun run;
  run.ServeSampleGame();
  auto r = run.Launch(R"({"VersionCode":"1.0.0","GameEnvType":1})",
                      R"({"imei": ["", "35-209900-176148-1"], "androidId": "9774d56d682e549c"})",
                      "--fps 60 --frames 90");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto versionQueries = run.Queries("getVersion");
  ASSERT_EQ(versionQueries.size(), 1u) << r.err;
  EXPECT_NE(versionQueries[0].find("&deviceId=35-209900-176148-1&"), std::string::npos)
      << versionQueries[0];
  EXPECT_NE(versionQueries[0].find("&channelId=1&"), std::string::npos) << versionQueries[0];
}

TEST(RunAndroidTest, SdkInitModesAndTheNativeScriptWorkBesideTheActivity) {
  AndroidRun run;
  // The app package holds the game: a launch that reaches no content server (the record
  // names no root, so nothing is sent) starts it from there instead of failing its start
  // before the scripted quit.
  run.ServeSampleGame();
  struct Case {
    const char* mode;
    bool fails, launches;
  };
  for (const Case& c : {Case{"success", false, true}, Case{"fail", true, false},
                        Case{"fail-then-success", true, true}, Case{"never", false, false}}) {
    auto r = run.Launch(R"({"FormalSdk":true,"VersionCode":"1.0.0"})", "{}",
                        std::string("--fps 0 --frames 60 --sdk-init ") + c.mode);
    // A launch finds no game here: it may end in a failed game start (3) within the run.
    EXPECT_TRUE(r.exitCode == 0 || (c.launches && r.exitCode == 3)) << c.mode << r.err;
    EXPECT_EQ(r.err.find("[info] vorlensdk onSdkInitFail") != std::string::npos, c.fails) << c.mode;
    EXPECT_EQ(r.err.find("[info] vorlensdk OnSdkInitSuccess") != std::string::npos, c.launches)
        << c.mode;
  }
  Write(run.root / "native.txt", "at-frame 30 B_SDKManager onSDKQuitGame bye\n");
  auto r = run.Launch(
      R"({"FormalSdk":true,"VersionCode":"1.0.0"})", "{}",
      "--fps 0 --frames 1000 --native-script " + ShellQuote((run.root / "native.txt").string()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[info] vorlensdk OnSdkInitSuccess"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[info] desktop host: stopped after 30 frames (the app quit)"),
            std::string::npos)
      << r.err;
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using testsupport::Occurrences;

// A game that relaunches the app once: the relaunched host must see what the first one
// stored, also what it never saved itself (finishing the activity saves).
constexpr const char* kRelaunchingGame = R"(local GameMain = {}
function GameMain:Awake()
  local starts = LoadDll.StorageGetInt("starts", 0)
  print("GameMain: start " .. starts .. ", kept " .. LoadDll.StorageGetInt("kept", 0))
  if starts == 0 then
    LoadDll.StorageSetInt("starts", 1)
    LoadDll.StorageSave()  -- one relaunch only, whatever happens to the rest
    LoadDll.StorageSetInt("kept", 1)
    B_SDKManager.RelaunchGame()
  end
end
function GameMain:Start()
  LoadDll.StorageSetInt("GameLauncher", 1)
end
hotlaunch.RegisterComponent("GameMain", GameMain)
)";

TEST(RunAndroidTest, RelaunchStartsAFreshHostAndEndsThisOne) {
  AndroidRun run;
  fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", run.root / "game",
           fs::copy_options::recursive);
  Write(run.root / "game/hotfix/GameMain.lua", kRelaunchingGame);
  run.ServeSampleGame(run.root / "game");
  const fs::path out = run.root / "out.txt", err = run.root / "err.txt";
  const int status = std::system(
      (run.Command(R"({"VersionCode":"1.0.0","GameEnvType":1})", "{}", "--fps 60 --frames 150") +
       " </dev/null >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string()))
          .c_str());
  EXPECT_EQ(status, 0) << "killProcess ends the first host at once, as a kill would";

  // The fresh host writes to the same files; it ends after its own 150 frames.
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    log = ReadFile(err);
    if (log.find("desktop host: stopped after") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const char* inOrder[] = {
      "GameMain: start 0, kept 0", "startActivity package=com.hotlaunch.desktop flags=0x4000000",
      "killProcess ", "GameMain: start 1, kept 1", "desktop host: stopped after 150 frames"};
  ASSERT_TRUE(testsupport::InOrder(log, inOrder));
  // The main thread finishes the activity while the relaunch thread goes on, so its line
  // may come before or after startActivity's, but before the process ends.
  const size_t finish = log.find("[android] main: finish", log.find("GameMain: start 0, kept 0"));
  EXPECT_LT(finish, log.find("killProcess ")) << log;
  EXPECT_EQ(Occurrences(log, "killProcess "), 1u) << log;
  EXPECT_EQ(Occurrences(log, "desktop host: stopped after"), 1u) << "the first host never stops";
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
}

}  // namespace
}  // namespace hotlaunch
