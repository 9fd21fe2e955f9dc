// The dev servers end to end: `hotlaunch serve` answering `hotlaunch run`, and the funnel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/testing/temp_dir.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/server/param_map.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "tools/hotlaunch/dev_server.h"

namespace hotlaunch {
namespace {

using testsupport::RunCommand;
using testsupport::ShellQuote;

constexpr const char* kPhpKey = "dev-PHP-key-91b2";
constexpr const char* kReportKey = "dev-REPORT-key-5d7e";

std::string Keys() {
  return std::string(R"("url":{"phpKey":")") + kPhpKey + R"(","reportKey":")" + kReportKey +
         R"("})";
}

void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(DevServerTest, AnswersSignedQueriesAndStoresSignedReports) {
  platform::testing::TempDir dir;
  Write(dir.path() / "keys.json", "{" + Keys() + "}");
  Write(dir.path() / "version.json", R"({"resUrl":"{base}game/","md5":"abc","verifyApp":1})");
  tools::DevServerOptions options;
  options.configFile = (dir.path() / "keys.json").string();
  options.versionFile = (dir.path() / "version.json").string();
  options.dbFile = (dir.path() / "t.sqlite").string();
  options.quiet = true;
  tools::DevServer dev(options);
  int port = dev.Start();
  httplib::Client client("127.0.0.1", port);

  server::ParamMap p;
  p.Set("appVer", std::string("1 0+x"));
  p.Set("time", std::string("0"));
  std::string sign = server::SignParams(p, kPhpKey);
  auto good = client.Get("/client/getVersion?appVer=1%200+x&time=0&sign=" + sign);
  ASSERT_TRUE(good);
  std::string reply = platform::InflateZlib(good->body, 102400, 1 << 20);
  EXPECT_EQ(
      reply,
      R"({"code":1000,"data":{"resUrl":"http%3A%2F%2F127.0.0.1%3A)" + std::to_string(port) +
          R"(%2Fgame%2F","md5":"abc","md5From":"","cdnDomain":[],"verifyApp":1,"extend":{}}})");
  auto bad = client.Get("/client/getVersion?appVer=1&sign=" + sign);
  EXPECT_EQ(platform::InflateZlib(bad->body, 102400, 1 << 20), R"({"code":4001,"msg":"bad sign"})");

  std::string data = "%7B%22function_id%22%3A10000%2C%22device%22%3A%7B%22id%22%3A%22d1%22%7D%7D";
  std::string reportSign = platform::Md5Hex(std::string("data") + kReportKey);
  EXPECT_EQ(client.Get("/r/log?data=" + data + "&sign=" + reportSign)->status, 200);
  EXPECT_EQ(client.Get("/r/log?data=" + data + "&sign=" + reportSign)->status, 200);
  EXPECT_EQ(client.Get("/r/log?data=" + data + "&sign=0000")->status, 403);
  dev.Stop();
  auto funnel = tools::DevServer::Funnel(options.dbFile);
  ASSERT_EQ(funnel.size(), 1u);
  EXPECT_EQ(funnel[0].stepId, 10000);
  EXPECT_EQ(funnel[0].devices, 1);  // one device, two reports
}

TEST(DevServerTest, LaunchAgainstServeReportsItsStepsAndNeverShowsAKey) {
  platform::testing::TempDir dir;
  const auto root = dir.path();
  Write(root / "keys.json", "{" + Keys() + "}");
  const std::string db = (root / "telemetry.sqlite").string();
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  testsupport::BackgroundProcess serve(
      binary + " serve --config " + ShellQuote((root / "keys.json").string()) + " --db " +
          ShellQuote(db) + " --port-file " + ShellQuote((root / "port").string()),
      (root / "serve.out").string(), (root / "serve.err").string());
  std::string port = testsupport::WaitForFile((root / "port").string(), 10);
  ASSERT_FALSE(port.empty());
  port.pop_back();
  const std::string base = "http://127.0.0.1:" + port + "/";
  Write(root / "res" / "GameVersion.json",
        R"({"FormalSdk":true,"VersionCode":"1.2.3","GameEnvType":1})");
  Write(root / "res" / "config.json", R"({"game_code":"demo","center3":")" + base +
                                          R"(","reportURL":")" + base + R"(report",)" + Keys() +
                                          "}");

  auto run = RunCommand(binary + " run --fps 60 --frames 90 --sdk-init success --data " +
                        ShellQuote((root / "data").string()) + " --resources " +
                        ShellQuote((root / "res").string()));
  // Without a content server there are no bundles, so the game cannot start.
  ASSERT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("[info] b_获取配置信息成功!"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[info] 更新地址：" + base + "StreamingAssets/"), std::string::npos)
      << run.err;
  for (const char* key : {kPhpKey, kReportKey}) {
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_EQ(run.err.find(key), std::string::npos);
  }
  auto report = RunCommand(binary + " serve --report --db " + ShellQuote(db));
  EXPECT_EQ(report.exitCode, 0) << report.err;
  // No content server here: the version check fails, so the pass reads no manifest.
  EXPECT_EQ(report.out, "step     devices\n10000    1\n20000    1\n20100    1\n20300    1\n");
  EXPECT_EQ(serve.Stop(), 0);
  std::ifstream err(root / "serve.err");
  std::string serveErr((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  for (const char* key : {kPhpKey, kReportKey}) EXPECT_EQ(serveErr.find(key), std::string::npos);
}

}  // namespace
}  // namespace hotlaunch
