#pragma once
// The implementation for the publisher's formal build: login, logout, purchase, the album,
// leaving the game, the channel and a few extra calls go to methods of the current
// activity, whose answers come back as messages to the manager. Everything else is as in
// B_SdkAndroid.
#include <string>

#include "hotlaunch/sdk/android/b_sdk_android.h"

namespace hotlaunch::sdk {

class B_SdkVorlen : public B_SdkAndroid {
 public:
  std::string GetBuildTime() override { return "20221115000000"; }
  void RelaunchGame() override {}
  void OpenAlbum(const std::string& path, int32_t width, int32_t height) override;
  std::string GetDeviceId() override { return ReadAndroidId(); }
  void Login() override { RequireBridge("Login"); }
  void Logout() override { RequireBridge("Logout"); }
  void Purchase(const std::string&) override { RequireBridge("Pay"); }
  void ExtraAPI(int32_t flag, const std::string& exInfo) override;
  std::string GetChannel() override { RequireBridge("GetPackageId"); }
  void QuitGame(bool) override { RequireBridge("QuitGame"); }
};

}  // namespace hotlaunch::sdk
