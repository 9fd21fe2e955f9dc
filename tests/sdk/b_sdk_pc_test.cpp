/*
 * Drives B_SdkPC through B_SDKManager, so the answers checked are the ones callers of the manager
 * get. A test builds a PcHost, sets state on the fake host or makes calls through the manager,
 * then reads the effects back from the host's log, opened addresses and quit request. PcHost sets
 * the implementation factory on construction and clears it on destruction, so two of them must not
 * overlap.
 */
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"

#include <gtest/gtest.h>

#include <limits>

#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"

namespace hotlaunch::sdk {
namespace {

using platform::LogLevel;

struct PcHost {
  PcHost() {
    // Set before Instance() is asked for, so the manager has a B_SdkPC to work on; host, being a
    // member, is already built by then.
    B_SDKManager::SetImplementationFactory([] { return std::make_unique<B_SdkPC>(); });
    manager = &B_SDKManager::Instance();
  }
  // Runs before host is destroyed and leaves no factory behind for a later test.
  ~PcHost() { B_SDKManager::SetImplementationFactory(nullptr); }
  platform::testing::TestHost host;
  B_SDKManager* manager;
};

TEST(BSdkPcTest, FixedAnswersAndEngineValues) {
  PcHost p;
  auto& info = p.host.device().MutableInfo();
  // This one id answers GetDeviceUID, GetDeviceId and GetRealyDeviceId below, while IMEI and IDFA
  // stay empty.
  info.deviceUniqueIdentifier = "unique";
  info.operatingSystem = "Linux 6.1";
  B_SDKManager& m = *p.manager;
  EXPECT_EQ(m.GetChannel(), "pc");
  EXPECT_EQ(m.GetVersionCode(), "100");
  EXPECT_EQ(m.GetVersionName(), "1.0.0");
  EXPECT_EQ(m.GetBuildTime(), "20200202000000");
  EXPECT_EQ(m.GetDefaultLanguage(), "cn");
  EXPECT_EQ(m.GetObbPath("main.obb"), std::nullopt);
  EXPECT_EQ(m.GetExtraKey(1), "");
  EXPECT_EQ(m.GetTotalDiskSpace(), 0);
  EXPECT_EQ(m.GetBatteryLevel(), 1.0f);
  EXPECT_EQ(m.GetBatteryState(), 0);
  EXPECT_EQ(m.GetScreenBrightness(), 1.0f);
  EXPECT_TRUE(m.IsInited());
  EXPECT_FALSE(m.IsSensorOpened(1));
  EXPECT_EQ(m.GetDeviceUID(), "unique");
  EXPECT_EQ(m.GetDeviceId(), "unique");
  EXPECT_EQ(m.GetDeviceIMEI(), "");
  EXPECT_EQ(m.GetDeviceIDFA(), "");
  EXPECT_EQ(m.GetRealyDeviceId(), "unique");
  EXPECT_EQ(m.GetOSVersion(), "Linux 6.1");
  EXPECT_EQ(m.GetPackageName(), p.host.engine().Application().identifier);
  m.CopyToClipboard("copied 文字");
  EXPECT_EQ(m.GetClipboardStr(), "copied 文字");
  m.OpenURL("https://example.invalid/page");
  EXPECT_EQ(p.host.device().openedUrls(), std::vector<std::string>{"https://example.invalid/page"});
}

TEST(BSdkPcTest, FreeDiskSpaceTellsOnlyWhetherThePathIsOnADrive) {
  PcHost p;
  EXPECT_EQ(p.manager->GetFreeDiskSpace(p.host.storage().string()),
            std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(p.host.log().Has(LogLevel::Info, "diskName = /"));
  // A relative path has no root, so the disk name is logged empty and the answer is -1, not 0.
  EXPECT_EQ(p.manager->GetFreeDiskSpace("relative/dir"), -1);
  EXPECT_TRUE(p.host.log().Has(LogLevel::Info, "diskName = "));
}

// Nothing to open on a desktop: the cleaning answers at once, so an update waiting for
// space goes on (once).
TEST(BSdkPcTest, CleanDiskAnswersAtOnce) {
  PcHost p;
  int answers = 0;
  p.manager->GoToCleanDisk([&] { ++answers; });
  // Checked with no Step() in between, which proves the callback ran inside GoToCleanDisk.
  EXPECT_EQ(answers, 1);
  p.manager->OnCleanDiskCallback();  // one-shot: nothing more
  EXPECT_EQ(answers, 1);
}

TEST(BSdkPcTest, QuitWithoutForceAsksTheExitCallback) {
  PcHost p;
  p.manager->QuitGame(false);  // no callback: nothing happens
  EXPECT_FALSE(p.host.engine().QuitRequested());
  std::vector<std::string> got;
  p.manager->RegisterExitNoUI([&](const std::string& r) { got.push_back(r); });
  p.manager->QuitGame(false);
  EXPECT_EQ(got, std::vector<std::string>{""});
  EXPECT_FALSE(p.host.engine().QuitRequested());
  p.manager->QuitGame(true);
  EXPECT_TRUE(p.host.engine().QuitRequested());
  // Still one entry: a forced quit goes to the engine without asking the callback again.
  EXPECT_EQ(got.size(), 1u);
}

TEST(BSdkPcTest, LaunchNoticesWarnAndARestartErrorQuits) {
  PcHost p;
  p.manager->OnLaunchError();
  p.manager->OnLaunchFail();
  // Has to come before OnRestartError, so the quit request can be put down to that call alone.
  EXPECT_FALSE(p.host.engine().QuitRequested());
  p.manager->OnRestartError();
  EXPECT_TRUE(p.host.engine().QuitRequested());
  for (const char* w :
       {"TODO: 启动报错，这里需要快速修复客户端的弹窗提示",
        "TODO: 启动失败，这里需要退出游戏的弹窗提示", "TODO: 重启失败，这里需要退出游戏的弹窗提示"})
    EXPECT_TRUE(p.host.log().Has(LogLevel::Warning, w)) << w;
}

}  // namespace
}  // namespace hotlaunch::sdk
