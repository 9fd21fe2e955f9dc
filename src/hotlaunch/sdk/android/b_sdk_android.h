#pragma once
// The implementation for plain Android builds: the phone's identifiers through Android's
// services, a relaunch on request, fixed answers for everything else. Android is reached
// through the engine's Java bridge; a host without one makes those calls fail (the
// identifier getters then answer with the empty text, as they do for any Java error).
#include <string>

#include "hotlaunch/platform/java.h"
#include "hotlaunch/sdk/i_sdk_api.h"

namespace hotlaunch::sdk {

class B_SdkAndroid : public ISdkApi {
 public:
  std::string GetBuildTime() override { return "20200202000000"; }
  std::string GetDefaultLanguage() override { return "cn"; }
  void OnGameLaunched() override {}
  void ShowSplash() override {}
  void OnLaunchError() override {}
  void OnLaunchFail() override {}
  void OnRestartError() override {}
  void RelaunchGame() override;
  void OpenCamera(const std::string&, int32_t, int32_t) override {}
  void OpenAlbum(const std::string&, int32_t, int32_t) override {}
  void CaptureScreen(const std::string&, int32_t, int32_t) override {}
  int64_t GetFreeDiskSpace(const std::string&) override { return 0; }
  int64_t GetTotalDiskSpace() override { return 0; }
  void GoToCleanDisk() override {}
  void CopyToClipboard(const std::string&) override {}
  std::string GetClipboardStr() override { return ""; }
  std::string GetDeviceUID() override { return "1"; }
  float GetBatteryLevel() override;
  int32_t GetBatteryState() override { return 0; }
  int32_t GetScreenOri() override { return 0; }
  void SetScreenBrightness(float) override {}
  float GetScreenBrightness() override { return 0.0f; }
  int32_t GetNetworkType() override { return 0; }
  int32_t GetSIMOperator() override { return 0; }
  std::string GetOSVersion() override { return "0"; }
  std::string GetDeviceIDFA() override { return ""; }
  std::optional<std::string> GetDeviceIMEI() override;
  std::string GetDeviceId() override;
  std::string GetPackageName() override;
  std::string GetMacAddress() override { return ""; }
  std::string GetVersionCode() override { return "1"; }
  std::string GetVersionName() override { return "1"; }
  std::optional<std::string> GetObbPath(const std::string&) override { return "1"; }
  bool IsSensorOpened(int32_t) override { return true; }
  void OpenSensor(int32_t) override {}
  void CloseSensor(int32_t) override {}
  void StartPlayRecord(const std::string&) override {}
  void StopPlayRecord() override {}
  void StartRecord(const std::string&, bool) override {}
  void StopRecord() override {}
  void SaveNotDisturbTime(const std::string&, const std::string&) override {}
  void ClearNotice(int32_t) override {}
  void SendNormalNotice(const std::string&, const std::string&, int64_t, int32_t) override {}
  void SendActNotice(const std::string&, const std::string&, const std::string&, int32_t) override {
  }
  void InitSDK() override {}
  bool IsInited() override { return true; }
  void Login() override {}
  void Logout() override {}
  void Purchase(const std::string&) override {}
  void UploadPlayerInfo(const std::string&) override {}
  void ExtraAPI(int32_t, const std::string&) override {}
  void QuitGame(bool) override {}
  void OpenURL(const std::string&) override {}
  std::optional<std::string> GetChannel() override { return "1"; }
  std::string GetExtraKey(int32_t) override { return "1"; }

  // The engine's player class, whose static field "currentActivity" holds the activity.
  static constexpr const char* kPlayerClass = "com.hotlaunch.engine.EnginePlayer";

 protected:
  // The app's current activity, asked for anew on every call.
  static platform::JavaObject CurrentActivity();
  // The secure Android id; the empty text on any error.
  std::string ReadAndroidId();
};

}  // namespace hotlaunch::sdk
