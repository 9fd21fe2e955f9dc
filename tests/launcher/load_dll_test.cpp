/*
 * Drives the start scene frame by frame and checks how the launcher climbs its percentage label,
 * starts the launch and reports errors. LauncherHost stores the build record and builds the scene;
 * Send queues a message that is delivered at the start of the next Step, ahead of the launcher's
 * own work in that frame. The launch needs both the first frame and OnSdkInitSuccess, in either
 * order, and starts once only. LoadDll keeps its instance, update server and storage access in
 * static members, and some tests expect the first two to be empty when they begin.
 */
#include "hotlaunch/launcher/load_dll.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "hotlaunch/buildinfo/b_game_version.h"
#include "launcher/launcher_fixture.h"

namespace hotlaunch::launcher {
namespace {

using platform::LogLevel;
using test::LauncherHost;

// The parameter is the build record, because the climb and the wait must be the same for a plain
// and a formal build.
class PercentageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PercentageTest, ClimbsOnePerFrameToTenAndWaitsForTheSdk) {
  LauncherHost l(GetParam());
  for (int frame = 1; frame <= 30; ++frame) {
    l.host.Step();
    // One percent per frame up to a ceiling of 10: frame 7 shows 7%, and frames 11 to 30 all stay
    // at 10% because no SDK answer ever comes.
    EXPECT_EQ(l.Label(), "启动中" + std::to_string(std::min(frame, 10)) + "%") << "frame " << frame;
  }
  EXPECT_FALSE(l.scene.launcher->LaunchStarted());
}
INSTANTIATE_TEST_SUITE_P(EveryBuildKind, PercentageTest,
                         ::testing::Values(test::kPlainBuild, test::kFormalBuild),
                         [](const auto& kind) {
                           // This compares pointers, not texts, and works because the parameter is
                           // a copy of kPlainBuild itself. A short name is needed since a test
                           // name cannot hold the JSON.
                           return std::string(kind.param == test::kPlainBuild ? "Plain" : "Formal");
                         });

TEST(LoadDllTest, CreationAndFirstFrameWriteTheirLinesInOrder) {
  LauncherHost l(test::kFormalBuild);
  // Building the scene creates the SDK object but leaves Instance and the sleep setting alone;
  // both change in the first frame.
  EXPECT_FALSE(LoadDll::Instance);
  auto* sdkObject = l.host.engine().GetScene().Find("B_SDKManager");
  ASSERT_NE(sdkObject, nullptr);
  EXPECT_EQ(l.host.engine().GetScreen().sleepTimeout, platform::Screen::kSystemSetting);
  l.host.Step();
  EXPECT_EQ(LoadDll::Instance.Get(), l.scene.launcher);
  EXPECT_EQ(l.host.engine().GetScreen().sleepTimeout, platform::Screen::kNeverSleep);
  ASSERT_NE(l.scene.launcher->m_packWairDownList[0], nullptr);
  EXPECT_FALSE(LoadDll::m_bInWX);

  std::vector<std::string> texts;
  for (const auto& line : l.host.log().lines()) texts.push_back(line.text);
  // The full list is compared, so an extra line fails as well as a missing one. The record holds
  // only VersionCode and FormalSdk, so "Development", "Intranet" and "test" do not come from it.
  std::vector<std::string> expected{
      "LoadDll启动，是否微信端：否",
      std::string("GameVersion : ") + test::kFormalBuild,
      "Development - Intranet - True - test",
      "InitSDKManager",
      "SDK初始化成功后再继续",
  };
  EXPECT_EQ(texts, expected);
}

TEST(LoadDllTest, PlainBuildSaysItGoesOnDirectly) {
  LauncherHost l;
  l.host.Step();
  EXPECT_TRUE(l.host.log().Has(LogLevel::Info, "非SDK 直接继续"));
}

TEST(LoadDllTest, FailureThenSuccessStartsExactlyOneLaunch) {
  LauncherHost l;
  l.host.Step(3);
  // A failure is logged but is not final: the launch stays unstarted, with no update server, and a
  // later success can still begin it.
  l.Send("OnSdkInitFail");
  l.host.Step(3);
  EXPECT_TRUE(l.host.log().Has(LogLevel::Info, "vorlensdk onSdkInitFail"));
  EXPECT_FALSE(l.scene.launcher->LaunchStarted());
  EXPECT_FALSE(LoadDll::GetUpdateServer());

  l.Send("OnSdkInitSuccess");
  l.host.Step();
  EXPECT_TRUE(l.scene.launcher->LaunchStarted());
  EXPECT_EQ(l.host.log().Count("vorlensdk OnSdkInitSuccess"), 1u);
  EXPECT_EQ(l.host.log().Containing("GetVersion elapsed time: ").size(), 1u);

  // The repeated success is still logged, hence the count of 2, but it only earns a warning; a
  // second launch would show as a second elapsed-time line.
  l.Send("OnSdkInitSuccess");
  l.host.Step(2);
  EXPECT_EQ(l.host.log().Count("vorlensdk OnSdkInitSuccess"), 2u);
  EXPECT_TRUE(l.host.log().Has(LogLevel::Warning,
                               "OnSdkInitSuccess again: the launch has already started, ignored"));
  EXPECT_EQ(l.host.log().Containing("GetVersion elapsed time: ").size(), 1u);
}

TEST(LoadDllTest, SuccessBeforeTheFirstFrameStartsOneLaunchAfterThatFrameStep) {
  LauncherHost l;
  // Queued before frame 1: delivered at its start, ahead of the first-frame step.
  l.Send("OnSdkInitSuccess");
  // The first message is remembered until the first frame's step is done; this second one must not
  // add another launch to it.
  l.Send("OnSdkInitSuccess");
  l.host.Step();
  EXPECT_TRUE(l.scene.launcher->LaunchStarted());
  std::vector<std::string> texts;
  for (const auto& line : l.host.log().lines()) texts.push_back(line.text);
  // An absent text gives texts.size(), which is why the first-frame line is asserted to be present
  // before other positions are compared with it.
  auto at = [&](const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) - texts.begin();
  };
  const auto firstFrame = at("非SDK 直接继续");
  ASSERT_LT(firstFrame, static_cast<std::ptrdiff_t>(texts.size()));
  EXPECT_LT(at("OnSdkInitSuccess before the first frame: the launch starts after it"), firstFrame);
  EXPECT_LT(firstFrame, at("b_获取配置信息失败!"));
  EXPECT_TRUE(l.host.log().Has(LogLevel::Warning,
                               "OnSdkInitSuccess again: the launch has already started, ignored"));
  // The update pass runs on the wait list the first frame made, through to the game start.
  ASSERT_TRUE(l.host.StepUntil(
      [&] { return l.scene.launcher->GameStart() != LoadDll::GameStartState::NotStarted; }));
  // One update pass writes three of these lines and one each of the two below, so a second launch
  // would raise the counts.
  EXPECT_EQ(l.host.log().Containing("dll ab load:").size(), 3u);
  EXPECT_EQ(l.host.log().Containing("GetVersion elapsed time: ").size(), 1u);
  EXPECT_EQ(l.host.log().Containing("更新地址：").size(), 1u);
}

TEST(LoadDllTest, LaunchDerivesTheServerAndStoragePaths) {
  LauncherHost l;
  l.host.Step();
  l.Send("OnSdkInitSuccess");
  l.host.Step();
  // With no configuration there is no resource address to put in front, so the update server is
  // the bare folder name.
  EXPECT_EQ(LoadDll::GetUpdateServer(), "StreamingAssets/");
  const auto& app = l.host.engine().Application();
  EXPECT_TRUE(l.host.log().Has(LogLevel::Info, "更新地址：StreamingAssets/\n缓存路径：" +
                                                   app.persistentDataPath + "/\n包路径：" +
                                                   app.streamingAssetsPath));
}

TEST(LoadDllTest, LabelIsNoLongerWrittenOnceClosed) {
  LauncherHost l;
  l.host.Step(4);
  // Without the flag, four more frames would have brought the label to 8%.
  l.scene.launcher->isClose = true;
  l.host.Step(4);
  EXPECT_EQ(l.Label(), "启动中4%");
}

TEST(LoadDllTest, StepRaisesTheCeiling) {
  LauncherHost l;
  l.host.Step(12);
  // The label stood at 10 after twelve frames. At one percent per frame the next 20 would carry it
  // to 30, so stopping at 20 shows the ceiling of this step; LoadAsb then lets it run to 100 and
  // no further.
  l.scene.launcher->Step = LoadDll::LoadDllStep::ListDown;
  l.host.Step(20);
  EXPECT_EQ(l.Label(), "启动中20%");
  l.scene.launcher->Step = LoadDll::LoadDllStep::LoadAsb;
  l.host.Step(200);
  EXPECT_EQ(l.Label(), "启动中100%");
}

TEST(LoadDllTest, StaticLookupsAndStorage) {
  LauncherHost l;
  EXPECT_EQ(LoadDll::GetPlatformString(), "android");
  EXPECT_EQ(LoadDll::GetOsCode(), 2);
  // Before a launch these lookups answer with no value or an empty list instead of throwing.
  EXPECT_FALSE(LoadDll::GetDllBaseMd5("aot.unity3d"));
  EXPECT_FALSE(LoadDll::GetLuaMD5());
  EXPECT_FALSE(LoadDll::GetUpdateServer());
  EXPECT_TRUE(LoadDll::AOTMetaAssemblyNames().empty());

  EXPECT_EQ(LoadDll::StorageGetInt("never-set", 17), 17);
  EXPECT_EQ(LoadDll::StorageGetString("never-set", "d"), "d");
  LoadDll::StorageSetInt("GameLauncher", -3);
  LoadDll::StorageSetString("name", "值");
  EXPECT_EQ(LoadDll::StorageGetInt("GameLauncher", 0), -3);
  EXPECT_EQ(LoadDll::StorageGetString("name", ""), "值");
  // The cast is to a reference, so settings of another type would throw std::bad_cast here.
  auto& settings = dynamic_cast<platform::testing::MemorySettings&>(l.host.settings());
  LoadDll::StorageSave();
  // Exactly one save after two writes: the setters do not save by themselves, and callers have to
  // call StorageSave.
  EXPECT_EQ(settings.saves(), 1);
}

TEST(LoadDllTest, MissingOrBadRecordStopsTheCreationStepWithNothingStarted) {
  struct Case {
    const char* name;
    // No value means the resource is never stored, which is a different case from a stored text
    // that cannot be read.
    std::optional<std::string> resource;
    const char* expectedPart;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "built-in resource \"GameVersion\" is missing"},
      {"not json", "{oops",
       "built-in resource \"GameVersion\" is not a build version record: not JSON"},
      {"array", "[1,2]", "not a JSON object"},
      {"wrong member type", R"({"FormalSdk":"yes"})", "member \"FormalSdk\" must be true or false"},
      {"unknown enum name", R"({"GameEnvType":"Moon"})", "member \"GameEnvType\""},
      {"negative revision", R"({"BuildRevision":-1})", "member \"BuildRevision\""},
  };
  for (const Case& c : cases) {
    // A bare TestHost is used because LauncherHost builds the scene in its constructor, where the
    // exception could not be caught around BuildStartScene alone.
    platform::testing::TestHost host;
    if (c.resource) host.resources().Set("GameVersion", *c.resource);
    try {
      BuildStartScene(host.engine().GetScene());
      ADD_FAILURE() << c.name << ": started";
    } catch (const buildinfo::GameVersionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expectedPart), std::string::npos)
          << c.name << ": " << e.what();
    }
    // Frames are run after the failure to show that no half-built object is left in the scene to
    // start working later.
    host.Step(3);
    EXPECT_EQ(host.engine().GetScene().Find("B_SDKManager"), nullptr) << c.name;
    EXPECT_EQ(host.engine().GetScene().Find(std::string(kLauncherObjectName)), nullptr) << c.name;
    EXPECT_FALSE(host.log().Has("InitSDKManager")) << c.name;
  }
}

}  // namespace
}  // namespace hotlaunch::launcher
