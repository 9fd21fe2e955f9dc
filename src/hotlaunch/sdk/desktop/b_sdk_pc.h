#pragma once
// The implementation for desktop builds: no publisher SDK and no phone. Every operation
// answers at once from the engine or with a fixed value; leaving the game without force
// goes through the manager's exit-without-dialog entry point.
#include <map>
#include <string>

#include "hotlaunch/sdk/i_sdk_api.h"

namespace hotlaunch::sdk {

class B_SdkPC : public ISdkApi {
 public:
  std::map<std::string, std::string> appConfigs;  // nothing reads or fills it

  void StartSDKRecord(const std::string&) {}
  void StopSDKRecord() {}

  std::string GetBuildTime() override { return "20200202000000"; }
  std::string GetDefaultLanguage() override { return "cn"; }
  void OnGameLaunched() override {}
  void ShowSplash() override {}
  void OnLaunchError() override;
  void OnLaunchFail() override;
  void OnRestartError() override;
  void RelaunchGame() override {}
  void OpenCamera(const std::string&, int32_t, int32_t) override {}
  void OpenAlbum(const std::string&, int32_t, int32_t) override {}
  void CaptureScreen(const std::string&, int32_t, int32_t) override {}
  // The largest int64 when the path's root is one of the machine's drives, else -1; no
  // free space is measured.
  int64_t GetFreeDiskSpace(const std::string& storagePath) override;
  int64_t GetTotalDiskSpace() override { return 0; }
  // Nothing to open on a desktop machine: answers at once, so a waiting update goes on.
  void GoToCleanDisk() override;
  void CopyToClipboard(const std::string& str) override;
  std::string GetClipboardStr() override;
  std::string GetDeviceUID() override;
  float GetBatteryLevel() override { return 1.0f; }
  int32_t GetBatteryState() override { return 0; }
  int32_t GetScreenOri() override { return 0; }
  void SetScreenBrightness(float) override {}
  float GetScreenBrightness() override { return 1.0f; }
  int32_t GetNetworkType() override { return 0; }
  int32_t GetSIMOperator() override { return 0; }
  std::string GetOSVersion() override;
  std::string GetDeviceIDFA() override { return ""; }
  std::optional<std::string> GetDeviceIMEI() override { return ""; }
  std::string GetDeviceId() override { return GetDeviceUID(); }
  std::string GetPackageName() override;
  std::string GetMacAddress() override { return ""; }
  std::string GetVersionCode() override { return "100"; }
  std::string GetVersionName() override { return "1.0.0"; }
  std::optional<std::string> GetObbPath(const std::string&) override { return std::nullopt; }
  bool IsSensorOpened(int32_t) override { return false; }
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
  // Forced: the app quits at once. Otherwise the game's exit-without-dialog callback
  // decides, through the manager's OnExitNoUI with the empty text.
  void QuitGame(bool force) override;
  void OpenURL(const std::string& url) override;
  std::optional<std::string> GetChannel() override { return "pc"; }
  std::string GetExtraKey(int32_t) override { return ""; }
};

}  // namespace hotlaunch::sdk
