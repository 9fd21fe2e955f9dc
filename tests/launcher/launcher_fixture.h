#pragma once
// A test host with a build version record and the start scene built on it.
#include <string>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::launcher::test {

inline constexpr const char* kPlainBuild = R"({"VersionCode":"1.0.0","FormalSdk":false})";
inline constexpr const char* kFormalBuild = R"({"VersionCode":"1.0.0","FormalSdk":true})";

struct LauncherHost {
  explicit LauncherHost(const std::string& gameVersion = kPlainBuild) {
    host.resources().Set("GameVersion", gameVersion);
    scene = BuildStartScene(host.engine().GetScene());
  }
  void Send(const std::string& method) {
    host.engine().SendMessage(std::string(kLauncherObjectName), method, "");
  }
  const std::string& Label() const { return scene.label->text(); }

  platform::testing::TestHost host;
  StartScene scene{};
};

}  // namespace hotlaunch::launcher::test
