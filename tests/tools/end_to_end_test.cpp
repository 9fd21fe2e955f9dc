// A whole launch of the sample game: publish, serve, launch into an empty directory,
// hand-over; then a second version with one changed module, and a start that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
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

// One JSON member without its outer braces, so the same text can be spliced into keys.json for the
// server and into config.json for the launcher. Both sides then hold the same keys. The values are
// distinctive strings because the first test searches the logs for them.
constexpr const char* kKeys = R"("url":{"phpKey":"e2e-php-4c1d","reportKey":"e2e-report-77aa"})";

using testsupport::Occurrences;

// One game, its published content, its dev server and its device, all under one temporary
// directory. Publish fills content, which Serve hands out by default; Serve then writes the res
// folder and native script that Launch passes on, so a test calls them in that order. The members
// depend on their order too: root and what follows need dir, and serve, declared last, is
// destroyed first, while the directory its process writes to still exists.
struct Deployment {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  // Already quoted for the shell. Commands append to it as it stands, and quoting it a second time
  // would break them.
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  std::unique_ptr<testsupport::BackgroundProcess> serve;

  Deployment() {
    // Tests rewrite, add and remove modules, so they work on a copy and leave the source tree
    // alone.
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
    Write(root / "keys.json", std::string("{") + kKeys + "}");
  }
  // Publishing again goes to the same content folder, which is how a second publish can count what
  // changed since the previous one. `extra` is pasted in unquoted, so callers quote the paths they
  // put there.
  testsupport::ProcessResult Publish(const std::string& extra = "") {
    return RunCommand(binary + " publish --quiet --game " + ShellQuote((root / "game").string()) +
                      " --out " + ShellQuote((root / "content").string()) + " " + extra);
  }
  // `serving` names what the dev server serves besides the version query and reports.
  void Serve(const std::string& serving = "") {
    // The server is started with port 0 and the real port comes back through the port file, so
    // tests need no fixed port. A non-empty `serving` replaces the --content option altogether.
    serve = std::make_unique<testsupport::BackgroundProcess>(
        binary + " serve --quiet --port 0 --port-file " + ShellQuote((root / "port").string()) +
            " --config " + ShellQuote((root / "keys.json").string()) + " " +
            (serving.empty() ? "--content " + ShellQuote((root / "content").string()) : serving) +
            " --db " + ShellQuote((root / "telemetry.sqlite").string()),
        (root / "serve.out").string(), (root / "serve.err").string());
    std::string port = testsupport::WaitForFile((root / "port").string(), 10);
    // An ASSERT in a helper leaves only the helper: after a failure here the test body goes on
    // without the files written below. The check also has to come before pop_back, which must not
    // run on an empty string.
    ASSERT_FALSE(port.empty());
    // The file's last character is not part of the number and would end up in the middle of the
    // URLs built below.
    port.pop_back();
    const std::string base = "http://127.0.0.1:" + port + "/";
    Write(root / "res/GameVersion.json",
          R"({"FormalSdk":true,"VersionCode":"1.0.0","GameEnvType":1})");
    Write(root / "res/config.json", R"({"game_code":"e2e","center3":")" + base +
                                        R"(","reportURL":")" + base + R"(report",)" + kKeys + "}");
    // The scripted login arrives at frame 100, so a run has to last longer than that to see it
    // answered; the default of 150 frames leaves 50 to spare.
    Write(root / "native.txt", "at-frame 100 B_SDKManager OnLogin {\"uid\":\"e2e\"}\n");
  }
  // The data folder is kept between calls, so a second Launch on the same Deployment is the same
  // device starting again. An empty `extra` drops the default frame limit, and the host then has
  // to end by itself.
  testsupport::ProcessResult Launch(const std::string& extra = "--frames 150") {
    return RunCommand(binary + " run --fps 60 --data " + ShellQuote((root / "data").string()) +
                      " --package " + ShellQuote((root / "package").string()) + " --resources " +
                      ShellQuote((root / "res").string()) + " --native-script " +
                      ShellQuote((root / "native.txt").string()) + " " + extra);
  }
};

TEST(EndToEndTest, PublishServeLaunchHandOverThenOnlyTheChangedBundleIsFetched) {
  Deployment d;
  // --app-package also writes version 1 into the package folder that Launch passes, so the first
  // start has nothing to download.
  auto published = d.Publish("--app-package " + ShellQuote((d.root / "package").string()));
  ASSERT_EQ(published.exitCode, 0) << published.err;
  d.Serve();

  auto first = d.Launch();
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The order is what matters: SDK, configuration, update pass with nothing to fetch (Total:0),
  // code modules, game start, login answer. The last line shows that the frame limit ended the
  // run, not a failure.
  const char* inOrder[] = {"[info] LoadDll启动，是否微信端：否",
                           "[info] SDK初始化成功后再继续",
                           "[info] vorlensdk OnSdkInitSuccess",
                           "[info] b_获取配置信息成功!",
                           "[info] 更新地址：",
                           "Total:0",
                           "[info] dll ab load:",
                           "[info] Assembly load dll YConfig",
                           "[info] Assembly load dll yGameBase",
                           "[info] Assembly load dll GameMain",
                           "[info] Load aot hotfix elapsed time：",
                           "[info] GameMain: the game runs: Sample game v1",
                           "[info] GameLauncher Begin ",
                           "[info] 1等待启动。。。",
                           "[info] 2等待启动 。。。",
                           "[info] GameMain: login answer {\"uid\":\"e2e\"}",
                           "desktop host: stopped after 150 frames"};
  ASSERT_TRUE(testsupport::InOrder(first.err, inOrder));
  EXPECT_EQ(first.err.find("[error]"), std::string::npos) << first.err;
  EXPECT_EQ(Occurrences(first.err, "DownSize"), 0u) << "the app package holds version 1";
  EXPECT_NE(first.out.find("Sample game v1 | frame"), std::string::npos) << "the game's window";

  // The server is still running, so the report command reads the database beside the process that
  // writes it. One launch on one device gives 1 and 100.0% at each milestone.
  auto report = RunCommand(d.binary + " serve --report --db " +
                           ShellQuote((d.root / "telemetry.sqlite").string()));
  EXPECT_EQ(report.out,
            "step    name                                devices    share\n"
            "10000   SDKInitSuccess                            1   100.0%\n"
            "20000   GetVersionSuccess                         1   100.0%\n"
            "20100   GetHotfixDLLVersionSuccess                1   100.0%\n"
            "20200   GetHotfixDLLManifestSuccess               1   100.0%\n"
            "20300   HotfixDLLVersionComparisonComplete        1   100.0%\n"
            "20400   HotfixDLLStartComplete                    1   100.0%\n");

  Write(d.root / "game/hotfix/YConfig.lua",
        "GameConfig = { title = 'Sample game', version = 2 }\n");
  // Published without --app-package this time. The package stays at version 1, so version 2 can
  // reach the device only through the server.
  auto second_publish = d.Publish();
  ASSERT_EQ(second_publish.exitCode, 0) << second_publish.err;
  EXPECT_NE(second_publish.out.find("1 changed since the previous publish"), std::string::npos)
      << second_publish.out;
  auto second = d.Launch();
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.err.find("Total:1"), std::string::npos) << second.err;
  // Only YConfig changed, so one bundle is fetched: the total is 1, DownSize appears once, and the
  // next check names hotfix.unity3d as that bundle.
  EXPECT_EQ(Occurrences(second.err, "DownSize"), 1u) << second.err;
  EXPECT_NE(second.err.find("[info] File hotfix.unity3d DownSize"), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("GameMain: the game runs: Sample game v2"), std::string::npos);
  // Nothing was published in between. The package still holds version 1, so seeing v2 without a
  // change to fetch means the start used what the second launch stored in the data folder.
  auto third = d.Launch();
  EXPECT_NE(third.err.find("Update : Dll No Change !"), std::string::npos) << third.err;
  EXPECT_NE(third.err.find("Sample game v2"), std::string::npos);
  // Stopped before serve.err is read below, so the log searched for the keys is the complete one.
  EXPECT_EQ(d.serve->Stop(), 0);
  // The launcher and the server both work with these keys, but neither may print them in its log.
  for (const auto& text : {first.err, second.err, third.err, Read(d.root / "serve.err")}) {
    EXPECT_EQ(text.find("e2e-php-4c1d"), std::string::npos);
    EXPECT_EQ(text.find("e2e-report-77aa"), std::string::npos);
  }
}

TEST(EndToEndTest, BundlesUnderAnotherKeyEndTheStartAndTheHostExitsNonZero) {
  Deployment d;
  // The bundles are encrypted with a key the launcher is not told about, so publishing succeeds
  // and the fault shows only when the launch decrypts the first bundle.
  auto published = d.Publish("--aes-key 0123456789abcdef --app-package " +
                             ShellQuote((d.root / "package").string()));
  ASSERT_EQ(published.exitCode, 0) << published.err;
  d.Serve();
  auto run = d.Launch("");  // no frame limit: the host must end by itself
  EXPECT_EQ(run.exitCode, 3) << run.err;
  const std::string error = "[error] an error ends the task step: aot.unity3d: AES: bad padding";
  // Counting both the full message and the bare "[error]" tag shows that this error is logged once
  // and that no other follows from it. The host's closing line repeats the reason without the tag,
  // so it does not add to either count.
  EXPECT_EQ(Occurrences(run.err, error), 1u) << run.err;
  EXPECT_EQ(Occurrences(run.err, "[error]"), 1u) << run.err;
  EXPECT_NE(run.err.find("hotlaunch: the game could not start; exiting once the reports "
                         "already started have gone out (at most 10 s)"),
            std::string::npos);
  // The last line says why.
  const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
  // `last` is the text after the last newline but one: the search starts at size - 2 to step over
  // the newline that ends the log. rfind with position 0 can match only at the start, so this
  // compares a prefix and lets more text follow the reason.
  EXPECT_EQ(last.rfind("hotlaunch: the game could not start: an error ends the task step: "
                       "aot.unity3d: AES: bad padding",
                       0),
            0u)
      << last;
  EXPECT_NE(run.err.find("(the game could not start)"), std::string::npos) << run.err;
  // aot.unity3d fails before any code module is loaded, so no game code ran.
  EXPECT_EQ(run.err.find("Assembly load dll"), std::string::npos);
}

// After a failed start the host waits for the reports already started, every retry of an
// endpoint that fails them included, before it exits: bounded, never a hang.
TEST(EndToEndTest, AFailedStartLetsTheReportsRetriesFinishBeforeTheHostExits) {
  Deployment d;
  // The wrong key is used again, here just as a dependable way to make the start fail after
  // several steps have been reported.
  ASSERT_EQ(d.Publish("--aes-key 0123456789abcdef --app-package " +
                      ShellQuote((d.root / "package").string()))
                .exitCode,
            0);
  d.Serve();
  std::mutex m;                         // outlive the server, whose threads count
  std::map<std::string, int> attempts;  // by step
  testsupport::LoopbackServer reports;
  // Stands in for the report endpoint and fails each request with 500, so the launcher retries.
  // Handlers run on the server's threads, hence the lock around the map.
  reports.server().Get("/report/log", [&](const auto& req, auto& res) {
    const std::string data = platform::PercentDecode(req.get_param_value("data"));
    const size_t at = data.find("\"function_id\":");
    std::lock_guard lock(m);
    ++attempts[data.substr(at + 14, 5)];
    // "function_id": with its quotes and colon is 14 characters long and step numbers have five
    // digits, so {"function_id":20100,...} is counted under "20100".
    res.status = 500;
  });
  reports.Start();
  std::string config = Read(d.root / "res/config.json");
  // The 13 characters are "reportURL":" up to and including the opening quote, so `at` is the
  // first character of the address and the next quote ends it. Only the reports move to the
  // failing server; center3 still points at the dev server, which the start needs to get as far as
  // the bundles.
  const size_t at = config.find("\"reportURL\":\"") + 13;
  config.replace(at, config.find('"', at) - at, reports.Base() + "report");
  Write(d.root / "res/config.json", config);

  const auto start = std::chrono::steady_clock::now();
  auto run = d.Launch("");
  // Covers the whole process, start-up included, which is why the limit checked below is wider
  // than the 10 s the host allows the reports.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitCode, 3) << run.err;
  // The report server is still up at this point, so the map is read under the same lock its
  // handlers take.
  std::lock_guard lock(m);
  // 10000, 20000, 20100, 20200 and 20300. Step 20400 marks a completed start, which the
  // undecryptable bundle prevents.
  EXPECT_EQ(attempts.size(), 5u) << "steps 10000 to 20300";
  // One first attempt and three retries for each step. A lower count would mean the host left
  // before the retries were through.
  for (const auto& [step, count] : attempts) EXPECT_EQ(count, 4) << "step " << step;
  // Four attempts 2 s apart take 6 s; the host gives them at most 10.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(EndToEndTest, GameCodeThatReachesForTheDeviceGetsAnErrorAndTheLaunchSaysSo) {
  Deployment d;
  // Both modules below try to create this file, so its absence shows that no call got through,
  // whatever the log says. Escape.lua wraps os.execute in pcall, which turns the failure into a
  // printed line and lets the module go on to its third line, where io.open is called unprotected.
  const fs::path marker = d.root / "escaped";
  // A second-group module: its error is reported and the game starts without it.
  Write(d.root / "game/hotfix/Escape.lua",
        "local ok, e = pcall(os.execute, 'touch " + marker.string() +
            "')\n"
            "print('Escape: os.execute ' .. tostring(ok) .. ': ' .. tostring(e))\n"
            "local f = io.open('" +
            marker.string() + "', 'w')\n");
  auto published = d.Publish("--app-package " + ShellQuote((d.root / "package").string()));
  ASSERT_EQ(published.exitCode, 0) << published.err;
  d.Serve();
  auto run = d.Launch();
  // Exit code 0 although an error is logged: a failing module of this group does not end the
  // launch.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("[info] Escape: os.execute false: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[error] DLL Load Error : code module Escape: Escape:3: attempt to index "
                         "a nil value (global 'io')"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("GameMain: the game runs"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(marker));

  // A first-group module that does the same ends the start, and the host says so.
  Write(d.root / "game/hotfix/yEscape.lua", "os.execute('touch " + marker.string() + "')\n");
  ASSERT_EQ(d.Publish("--app-package " + ShellQuote((d.root / "package").string())).exitCode, 0);
  // Clears what the first launch stored, so the run below starts like a fresh device with the
  // newly published package.
  fs::remove_all(d.root / "data");
  // 900 frames are 15 s at 60 fps. The limit only keeps the test from hanging; reaching it would
  // not give the exit code 3 expected below.
  run = d.Launch("--frames 900");  // a failed start ends the run well before
  EXPECT_EQ(run.exitCode, 3) << run.err;
  // Here the `os` table exists but has no `execute`, unlike `io`, which is absent altogether.
  // Without a pcall the error leaves the module on its first line.
  EXPECT_NE(run.err.find("code module yEscape: yEscape:1: attempt to call a nil value (field "
                         "'execute')"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(d.serve->Stop(), 0);
}

TEST(EndToEndTest, PublishRefusesABrokenGameTreeWithEveryReason) {
  Deployment d;
  // Three faults in three folders, so that one run has to collect them all. A publish that stopped
  // at the first would miss two of the reasons below.
  fs::remove(d.root / "game/base/Game.prefab");
  Write(d.root / "game/aot/bad.meta", "not an image");
  Write(d.root / "game/hotfix/notes.txt", "x");
  auto published = d.Publish();
  EXPECT_EQ(published.exitCode, 2);
  for (const char* reason :
       {"base/Game.prefab: missing", "aot/bad.meta: line 1: not a metadata image",
        "notes.txt: not a .lua file"})
    EXPECT_NE(published.err.find(reason), std::string::npos) << reason << "\n" << published.err;
  // A refused publish leaves no version file that a launcher could pick up.
  EXPECT_FALSE(fs::exists(d.root / "content/updatever.txt"));
  // The key "short" has 5 characters where 16 are needed. The output folder is a separate one, so
  // this command shares nothing with the refused publish above.
  auto badKey = RunCommand(d.binary + " publish --game " + ShellQuote((d.root / "game").string()) +
                           " --out " + ShellQuote((d.root / "c2").string()) + " --aes-key short");
  EXPECT_EQ(badKey.exitCode, 2);
  EXPECT_NE(badKey.err.find("16 ASCII characters"), std::string::npos) << badKey.err;
}

TEST(EndToEndTest, WebShellLaunchTakesTheBundlesIntoMemoryFromServeAndFromNginx) {
  // The same launch and the same expectations for both ways of serving the bundles. Each round
  // builds its own Deployment, so the telemetry counts and the data folder start empty.
  for (bool viaNginx : {false, true}) {
    SCOPED_TRACE(viaNginx ? "nginx" : "hotlaunch serve --content");
    Deployment d;
    auto published = d.Publish();  // a web build ships an empty package
    ASSERT_EQ(published.exitCode, 0) << published.err;
    // Publish was not given --app-package here, so the folder that Launch names has to be made by
    // hand and stays empty.
    fs::create_directories(d.root / "package");
    std::unique_ptr<testsupport::Nginx> nginx;
    if (viaNginx) {
      // nginx has to be running before version.json is written, because its address goes into
      // resUrl. The dev server then answers the version query from that file and does not serve
      // the content itself.
      nginx = std::make_unique<testsupport::Nginx>(d.root / "content");
      Write(d.root / "version.json", R"({"resUrl":")" + nginx->Base() + R"("})");
      d.Serve("--version-file " + ShellQuote((d.root / "version.json").string()));
    } else {
      d.Serve();
    }
    auto run = d.Launch("--frames 150 --web");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const char* inOrder[] = {"[info] LoadDll启动，是否微信端：是",
                             "[info] vorlensdk OnSdkInitSuccess",
                             "[info] 更新地址：",
                             "[info] DownloadServer: ",
                             "[info] dll aot.unity3d Load:aot.unity3d_",
                             "[info] dll hotfix.unity3d Load:hotfix.unity3d_",
                             "[info] dll xhotfix/base.unity3d Load:xhotfix/base.unity3d_",
                             "[info] download aot hotfix elapsed time：",
                             "[info] Assembly load dll YConfig",
                             "[info] GameMain: the game runs: Sample game v1",
                             "[info] 2等待启动 。。。",
                             "[info] desktop host: the game took over"};
    ASSERT_TRUE(testsupport::InOrder(run.err, inOrder));
    EXPECT_EQ(run.err.find("[error]"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("dll ab load:"), std::string::npos) << "no update pass";
    EXPECT_NE(run.out.find("Sample game v1 | frame"), std::string::npos) << "the game's window";
    // Storage holds the settings and nothing the launch downloaded.
    std::vector<std::string> held;
    // The walk lists folders as well as files, so even an empty folder left behind would break the
    // comparison with the single settings file.
    for (const auto& e : fs::recursive_directory_iterator(d.root / "data"))
      held.push_back(fs::relative(e.path(), d.root / "data").string());
    EXPECT_EQ(held, std::vector<std::string>{"settings.sqlite"});
    if (nginx) {
      // Looking up a path that was not requested gives 0, so the zero for updatever.txt below is a
      // real check.
      auto requests = nginx->RequestsByPath();
      EXPECT_EQ(requests["/StreamingAssets/updatever.version"], 1);
      // The list's name ends in the published version, read here from the same file the launcher
      // asks for first.
      EXPECT_EQ(
          requests["/StreamingAssets/dllfiles.txt_" + Read(d.root / "content/updatever.version")],
          1);
      EXPECT_EQ(requests["/StreamingAssets/updatever.txt"], 0);
      // The version file, the module list and the three bundles logged above: 1 + 1 + 3. One more
      // would mean a repeated or needless download.
      EXPECT_EQ(nginx->RequestCount(), 5);
    }
    auto report = RunCommand(d.binary + " serve --report --db " +
                             ShellQuote((d.root / "telemetry.sqlite").string()));
    // The update pass's own milestones are skipped; the web download reports 20300.
    EXPECT_EQ(report.out,
              "step    name                                devices    share\n"
              "10000   SDKInitSuccess                            1   100.0%\n"
              "20000   GetVersionSuccess                         1   100.0%\n"
              "20100   GetHotfixDLLVersionSuccess                0     0.0%\n"
              "20200   GetHotfixDLLManifestSuccess               0     0.0%\n"
              "20300   HotfixDLLVersionComparisonComplete        1   100.0%\n"
              "20400   HotfixDLLStartComplete                    1   100.0%\n");
    EXPECT_EQ(d.serve->Stop(), 0);
  }
}

}  // namespace
}  // namespace hotlaunch
