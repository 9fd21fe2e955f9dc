// The content host the last launch used is asked for its version file while the version
// query is still waiting, and the pass's own request goes on that warm connection; the
// first launch has no such host and asks nothing before the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"
#include "launcher/launcher_fixture.h"
#include "support/loopback_server.h"

namespace hotlaunch::launcher {
namespace {

std::vector<testsupport::RecordedRequest> VersionFileRequests(
    const testsupport::LoopbackServer& server) {
  std::vector<testsupport::RecordedRequest> found;
  for (const auto& r : server.Requests())
    if (r.path == "/StreamingAssets/updatever.txt") found.push_back(r);
  return found;
}

TEST(WarmContentHostTest, TheLastContentHostIsAskedWhileTheVersionQueryWaits) {
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a host stored by the last launch" : "the first launch");
    testsupport::LoopbackServer server;
    std::atomic<bool> askedBeforeTheAnswer{false};
    server.server().Get("/client/getVersion", [&](const auto&, auto& res) {
      // The answer waits (up to 1.5 s) for the content host to be asked.
      for (int i = 0; i < 150 && VersionFileRequests(server).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      askedBeforeTheAnswer = !VersionFileRequests(server).empty();
      res.set_content(
          platform::DeflateZlib(R"({"code":1000,"data":{"resUrl":")" +
                                platform::EscapeDataString(server.Base()) + R"(","md5":"v7"}})"),
          "application/octet-stream");
    });
    server.server().Get("/StreamingAssets/updatever.txt",
                        [](const auto&, auto& res) { res.set_content("v1\n", "text/plain"); });
    server.server().Get("/report/log",
                        [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
    server.Start();
    test::LauncherHost l(R"({"FormalSdk":true,"GameEnvType":1})");
    const std::string contentAddress = server.Base() + "StreamingAssets/";
    platform::Settings& settings = l.host.engine().GetSettings();
    if (stored) settings.SetString(LoadDll::kContentHostKey, contentAddress);
    l.host.resources().Set("config", R"({"center3":")" + server.Base() + R"(","reportURL":")" +
                                         server.Base() + R"(report","url":{"phpKey":"k"}})");
    l.host.Step();
    l.Send("OnSdkInitSuccess");
    const size_t expected = stored ? 2 : 1;  // the warm-up, then the pass's own
    ASSERT_TRUE(l.host.StepUntil([&] { return VersionFileRequests(server).size() >= expected; }));
    EXPECT_EQ(askedBeforeTheAnswer, stored);
    const auto asked = VersionFileRequests(server);
    if (stored && asked.size() == 2) {
      EXPECT_EQ(asked[0].remotePort, asked[1].remotePort) << "one warm connection";
    }
    EXPECT_EQ(settings.GetString(LoadDll::kContentHostKey, ""), contentAddress);
  }
  sdk::B_SDKManager::SetImplementationFactory(nullptr);
}

}  // namespace
}  // namespace hotlaunch::launcher
