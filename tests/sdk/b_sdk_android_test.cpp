// The Android implementations' fixed answers; their Java calls fail in a host without the
// engine's Java bridge.
#include "hotlaunch/sdk/android/b_sdk_android.h"

#include <gtest/gtest.h>

#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/channel/b_sdk_vorlen.h"

namespace hotlaunch::sdk {
namespace {

TEST(BSdkAndroidTest, FixedAnswers) {
  platform::testing::TestHost host;
  host.device().MutableInfo().batteryLevel = 0.5f;
  B_SdkAndroid a;
  for (const std::string& v : {*a.GetChannel(), a.GetVersionCode(), a.GetVersionName(),
                               *a.GetObbPath("x"), a.GetExtraKey(3), a.GetDeviceUID()})
    EXPECT_EQ(v, "1");
  EXPECT_EQ(a.GetOSVersion(), "0");
  EXPECT_TRUE(a.IsInited());
  EXPECT_TRUE(a.IsSensorOpened(1));
  EXPECT_EQ(a.GetBatteryLevel(), 50.0f);
  host.device().MutableInfo().batteryLevel = -1;
  EXPECT_EQ(a.GetBatteryLevel(), -100.0f);
  EXPECT_EQ(a.GetBuildTime(), "20200202000000");
  EXPECT_EQ(B_SdkVorlen().GetBuildTime(), "20221115000000");
}

TEST(BSdkAndroidTest, IdentifierGettersAnswerEmptyWhenJavaFails) {
  platform::testing::TestHost host;
  B_SdkAndroid a;
  EXPECT_EQ(a.GetDeviceIMEI(), "");
  EXPECT_EQ(a.GetDeviceId(), "");
  EXPECT_EQ(host.log().Count("sdk GetDeviceId"), 1u);  // logged on the failing path too
  B_SdkVorlen v;
  EXPECT_EQ(v.GetDeviceId(), "");
  EXPECT_EQ(host.log().Count("sdk GetDeviceId"), 1u);  // the channel build does not log it
  EXPECT_THROW(a.RelaunchGame(), std::runtime_error);
  EXPECT_NO_THROW(v.RelaunchGame());
  EXPECT_THROW(v.Login(), std::runtime_error);  // activity calls let errors through
}

}  // namespace
}  // namespace hotlaunch::sdk
