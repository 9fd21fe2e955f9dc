// The desktop host in process: its scripted native side's answers reach game callbacks.
#include "hotlaunch/platform/desktop/desktop_host.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/testing/temp_dir.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/sdk/desktop/b_sdk_pc.h"

namespace hotlaunch::platform {
namespace {

// Stands in for game code: registers for the login answer on its first frame.
class LoginListener : public Component {
 public:
  void Start() override {
    sdk::B_SDKManager::Instance().RegisterLogin(
        [this](const std::string& r) { answers.push_back(r); });
  }
  std::vector<std::string> answers;
};

TEST(DesktopHostTest, ReplayedLoginAnswerReachesARegisteredCallback) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "res");
  std::FILE* resource = std::fopen((dir.path() / "res" / "GameVersion.json").c_str(), "w");
  std::fputs("{}", resource);
  std::fclose(resource);
  std::FILE* label = std::tmpfile();

  DesktopHostOptions options;
  options.dataDir = (dir.path() / "data").string();
  options.resourcesDir = (dir.path() / "res").string();
  options.fps = 0;
  options.frames = 12;
  options.labelOut = label;
  DesktopHost host(options);
  NativeScript& native = host.nativeSide();
  native.AddScript("at-frame 5 B_SDKManager OnLogin {\"uid\":\"1\"}\n", "inline");
  sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<sdk::B_SdkPC>(); });
  auto scene = launcher::BuildStartScene(host.engine().GetScene());
  host.WatchLabel(*scene.label);
  auto& listener = host.engine().GetScene().CreateGameObject("game").AddComponent<LoginListener>();

  EXPECT_EQ(host.Run(), 12u);
  EXPECT_EQ(listener.answers, std::vector<std::string>{"{\"uid\":\"1\"}"});
  EXPECT_TRUE(native.Done());
  std::fclose(label);
  sdk::B_SDKManager::SetImplementationFactory(nullptr);
}

}  // namespace
}  // namespace hotlaunch::platform
