/*
 * Separates B_SDKManager, which owns one implementation through a unique_ptr, from the platform
 * underneath. Getters return their value directly, while requests such as Login or OpenCamera
 * return nothing and have their outcome delivered to the manager. Each operation is pure virtual,
 * so a new one must be added to every concrete implementation or that class can no longer be
 * created.
 */
#pragma once
// One interface over the device and the publisher's SDK. Answers to requests arrive later
// as messages on the B_SDKManager object (OnLogin, OnOpenAlbumResult, …).
#include <cstdint>
#include <optional>
#include <string>

namespace hotlaunch::sdk {

class ISdkApi {
 public:
  // Virtual because the manager destroys the implementation through a pointer to this interface.
  virtual ~ISdkApi() = default;

  virtual std::string GetBuildTime() = 0;
  virtual std::string GetDefaultLanguage() = 0;
  virtual void OnGameLaunched() = 0;
  virtual void ShowSplash() = 0;
  virtual void OnLaunchError() = 0;
  virtual void OnLaunchFail() = 0;
  virtual void OnRestartError() = 0;
  virtual void RelaunchGame() = 0;
  virtual void OpenCamera(const std::string& path, int32_t width, int32_t height) = 0;
  virtual void OpenAlbum(const std::string& path, int32_t width, int32_t height) = 0;
  virtual void CaptureScreen(const std::string& path, int32_t width, int32_t height) = 0;
  // The desktop implementation returns -1 when it cannot match the path to a drive, so a caller
  // must not take the result as a plain byte count.
  virtual int64_t GetFreeDiskSpace(const std::string& storagePath) = 0;
  virtual int64_t GetTotalDiskSpace() = 0;
  // An implementation has to lead to the manager's OnCleanDiskCallback, or a caller waiting for it
  // never goes on; the desktop one calls it at once.
  virtual void GoToCleanDisk() = 0;
  virtual void CopyToClipboard(const std::string& str) = 0;
  virtual std::string GetClipboardStr() = 0;
  virtual std::string GetDeviceUID() = 0;
  virtual float GetBatteryLevel() = 0;
  virtual int32_t GetBatteryState() = 0;
  virtual int32_t GetScreenOri() = 0;
  virtual void SetScreenBrightness(float value) = 0;
  virtual float GetScreenBrightness() = 0;
  // B_PhpApi uses the code as an index into its words, 0 for "none" up to 7 for "5G"; other codes
  // are reported as "unknown".
  virtual int32_t GetNetworkType() = 0;
  virtual int32_t GetSIMOperator() = 0;
  virtual std::string GetOSVersion() = 0;
  virtual std::string GetDeviceIDFA() = 0;
  // Absent when the device answers with nothing (the Java side returned null).
  virtual std::optional<std::string> GetDeviceIMEI() = 0;
  virtual std::string GetDeviceId() = 0;
  virtual std::string GetPackageName() = 0;
  virtual std::string GetMacAddress() = 0;
  virtual std::string GetVersionCode() = 0;
  virtual std::string GetVersionName() = 0;
  virtual std::optional<std::string> GetObbPath(const std::string& obbName) = 0;
  virtual bool IsSensorOpened(int32_t sensorType) = 0;
  virtual void OpenSensor(int32_t sensorType) = 0;
  virtual void CloseSensor(int32_t sensorType) = 0;
  virtual void StartPlayRecord(const std::string& path) = 0;
  virtual void StopPlayRecord() = 0;
  virtual void StartRecord(const std::string& path, bool isTrans) = 0;
  virtual void StopRecord() = 0;
  virtual void SaveNotDisturbTime(const std::string& startTime, const std::string& endTime) = 0;
  virtual void ClearNotice(int32_t noticeCode) = 0;
  virtual void SendNormalNotice(const std::string& title, const std::string& content,
                                int64_t actionTime, int32_t noticeCode) = 0;
  virtual void SendActNotice(const std::string& timeInfo, const std::string& title,
                             const std::string& content, int32_t noticeCode) = 0;
  virtual void InitSDK() = 0;
  virtual bool IsInited() = 0;
  virtual void Login() = 0;
  virtual void Logout() = 0;
  virtual void Purchase(const std::string& productJson) = 0;
  virtual void UploadPlayerInfo(const std::string& info) = 0;
  virtual void ExtraAPI(int32_t flag, const std::string& exInfo) = 0;
  // What force means is up to the implementation: the desktop one quits at once when it is true
  // and asks the game otherwise, B_SdkVorlen ignores it.
  virtual void QuitGame(bool force) = 0;
  virtual void OpenURL(const std::string& url) = 0;
  // Absent when the channel SDK answers with nothing.
  virtual std::optional<std::string> GetChannel() = 0;
  virtual std::string GetExtraKey(int32_t flag) = 0;
};

}  // namespace hotlaunch::sdk
