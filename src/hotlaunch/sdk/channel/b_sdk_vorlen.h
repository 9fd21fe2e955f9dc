#pragma once
// The implementation for the publisher's formal build: login, logout, purchase, the album,
// leaving the game, the channel and a few extra calls go to methods of the current
// activity, whose answers come back as messages to the manager. Everything else is as in
// B_SdkAndroid. The activity calls catch nothing: a method the activity lacks, or an error
// inside it, reaches the caller.
#include <string>

#include "hotlaunch/sdk/android/b_sdk_android.h"

namespace hotlaunch::sdk {

class B_SdkVorlen : public B_SdkAndroid {
 public:
  std::string GetBuildTime() override { return "20221115000000"; }
  void RelaunchGame() override {}
  void OpenAlbum(const std::string& path, int32_t width, int32_t height) override;
  std::string GetDeviceId() override { return ReadAndroidId(); }
  void Login() override { CurrentActivity().Call("Login"); }
  void Logout() override { CurrentActivity().Call("Logout"); }
  void Purchase(const std::string& productJson) override {
    CurrentActivity().Call("Pay", productJson);
  }
  void ExtraAPI(int32_t flag, const std::string& exInfo) override;
  // The activity's text, also an absent one.
  std::optional<std::string> GetChannel() override {
    return CurrentActivity().Call<platform::JavaText>("GetPackageId");
  }
  // `force` is not passed on: the native side decides how the game ends.
  void QuitGame(bool) override { CurrentActivity().Call("QuitGame"); }
};

}  // namespace hotlaunch::sdk
