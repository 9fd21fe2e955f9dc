// A launch through the version query against a loopback version server and endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"
#include "hotlaunch/server/b_php_api.h"
#include "launcher/launcher_fixture.h"
#include "support/loopback_server.h"

namespace hotlaunch::launcher {
namespace {

// Both keys are long texts found nowhere else in the configuration, so a hit in a log line or a
// request target can only be the key itself.
constexpr const char* kPhpKey = "launch-PHP-secret-3141";
constexpr const char* kReportKey = "launch-REPORT-secret-2718";

TEST(LaunchTest, VersionQuerySetsTheContentAddressAndKeysStayOutOfTheLog) {
  testsupport::LoopbackServer server;
  std::string reply = platform::DeflateZlib(R"({"code":1000,"data":{"resUrl":")" +
                                            platform::EscapeDataString("http://cdn.example/game/") +
                                            R"(","md5":"v7"}})");
  server.server().Get("/client/getVersion", [&](const auto&, auto& res) {
    res.set_content(reply, "application/octet-stream");
  });
  server.server().Get("/report/log",
                      [&](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  server.Start();
  // The factory goes in before the host is built, because building the start scene already creates
  // the B_SDKManager object.
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  test::LauncherHost l(R"({"FormalSdk":true,"GameEnvType":1})");
  // "report" is joined straight onto Base(), so Base() has to end in a slash for the reports to
  // arrive under /report/log.
  l.host.resources().Set("config", R"({"center3":")" + server.Base() + R"(","reportURL":")" +
                                       server.Base() + R"(report","url":{"phpKey":")" + kPhpKey +
                                       R"(","reportKey":")" + kReportKey + R"("}})");
  l.host.Step();
  l.Send("OnSdkInitSuccess");
  // The update server has no value until the version reply has been handled, which makes it the
  // signal that the two checks below can run.
  ASSERT_TRUE(l.host.StepUntil([&] { return LoadDll::GetUpdateServer().has_value(); }));
  EXPECT_EQ(LoadDll::GetUpdateServer(), "http://cdn.example/game/StreamingAssets/");
  EXPECT_EQ(server::B_PhpApi::md5, "v7");
  // The key search only proves something about traffic that has already happened, so the test
  // waits for three requests and then runs five more frames for late log lines.
  ASSERT_TRUE(l.host.StepUntil([&] { return server.RequestCount() >= 3; }));
  l.host.Step(5);
  for (const auto& line : l.host.log().lines()) {
    EXPECT_EQ(line.text.find(kPhpKey), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(kReportKey), std::string::npos) << line.text;
  }
  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.target.find(kPhpKey), std::string::npos);
    EXPECT_EQ(r.target.find(kReportKey), std::string::npos);
  }
  // The launch's own order: configuration, query address, reply, elapsed time, paths.
  std::vector<std::string> order;
  // A marker counts only at the very start of a line, since rfind with position 0 looks nowhere
  // else. Hits are collected in log order with repeats kept, so a missing, doubled or swapped
  // stage changes the list.
  for (const auto& line : l.host.log().lines())
    for (const char* marker : {"b_获取配置信息成功!", "b_请求地址：", "b_getVersion返回：",
                               "GetVersion elapsed time: ", "更新地址："})
      if (line.text.rfind(marker, 0) == 0) order.push_back(marker);
  EXPECT_EQ(order,
            (std::vector<std::string>{"b_获取配置信息成功!", "b_请求地址：", "b_getVersion返回：",
                                      "GetVersion elapsed time: ", "更新地址："}));
  // The factory is static and outlasts this test's host, so it is cleared for the tests that run
  // later.
  sdk::B_SDKManager::SetImplementationFactory(nullptr);
}

// A version server that points the update at the local file system is not followed: the
// content requests are not sent, and nothing is read from or written for that folder.
TEST(LaunchTest, ResourceAddressOfTheFileSystemIsNotFollowed) {
  testsupport::LoopbackServer server;
  test::LauncherHost l(R"({"GameEnvType":1})");
  const auto lure = l.host.storage() / "lure";
  std::filesystem::create_directories(lure / "StreamingAssets");
  // The file really exists and has content, so the checks below cannot pass merely because there
  // was nothing to read.
  std::ofstream(lure / "StreamingAssets/updatever.txt") << "v-from-disk\n";
  const std::string resUrl = "file://" + lure.string() + "/";
  std::string reply = platform::DeflateZlib(R"({"code":1000,"data":{"resUrl":")" +
                                            platform::EscapeDataString(resUrl) + R"("}})");
  server.server().Get("/client/getVersion", [&](const auto&, auto& res) {
    res.set_content(reply, "application/octet-stream");
  });
  server.Start();
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  l.host.resources().Set(
      "config", R"({"center3":")" + server.Base() + R"(","url":{"phpKey":")" + kPhpKey + R"("}})");
  l.host.Step();
  l.Send("OnSdkInitSuccess");
  // The refused address does not stop the launch: the pass still ends with its "no change" line.
  // Waiting for that line means the request has been decided on before the test looks for the
  // file's absence.
  ASSERT_TRUE(l.host.StepUntil([&] { return l.host.log().Has("Update : Dll No Change !"); }));
  EXPECT_EQ(server::B_PhpApi::resUrl, resUrl);  // the game code still reads what came
  EXPECT_TRUE(l.host.log().Has(platform::LogLevel::Warning,
                               "request not sent: \"" + resUrl +
                                   "StreamingAssets/updatever.txt\" is not an absolute http or "
                                   "https address"));
  EXPECT_FALSE(
      std::filesystem::exists(l.host.engine().Application().persistentDataPath + "/updatever.txt"));
  sdk::B_SDKManager::SetImplementationFactory(nullptr);
}

}  // namespace
}  // namespace hotlaunch::launcher
