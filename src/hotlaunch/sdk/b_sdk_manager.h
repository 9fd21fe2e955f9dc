#pragma once
// The SDK façade: one shared component through which the game code reaches the device and
// the publisher's SDK. It forwards to its ISdkApi implementation when there is one (fixed
// defaults otherwise), keeps one callback per event, and turns the native side's answers
// (messages on its object) into calls of those callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hotlaunch/base/manager.h"
#include "hotlaunch/platform/task.h"
#include "hotlaunch/sdk/i_sdk_api.h"

namespace hotlaunch::sdk {

class B_SDKManager : public base::Manager<B_SDKManager> {
 public:
  static constexpr std::string_view kTypeFullName = "Base.B_SDKManager";
  static constexpr const char* DeviceIdKey = "DeviceId";

  using TextCallback = std::function<void(const std::string&)>;
  using VoidCallback = std::function<void()>;
  using IntCallback = std::function<void(int32_t)>;
  using BoolCallback = std::function<void(bool)>;
  using ImplementationFactory = std::function<std::unique_ptr<ISdkApi>()>;

  B_SDKManager();
  ~B_SDKManager() override;

  // Hosts that are not Android builds choose the implementation here before the manager
  // is created (the desktop host installs B_SdkPC). Without a factory the creation step
  // applies the Android rule: B_SdkVorlen when the build record has FormalSdk, else
  // B_SdkAndroid.
  static void SetImplementationFactory(ImplementationFactory factory);

  void Awake() override;
  void OnApplicationFocus(bool hasFocus) override;
  void OnDestroy() override;

  // Logs "InitSDKManager", waits one frame and ends; it calls no SDK operation.
  platform::Task<void> InitSDKManager();

  ISdkApi* sdkApi() const { return _sdkApi.get(); }

  // --- forwarding operations ---
  void CopyToClipboard(const std::string& str);
  std::string GetClipboardStr();
  std::string GetDeviceUID();
  float GetBatteryLevel();
  int32_t GetBatteryState();
  int32_t GetScreenOri();
  void SetScreenBrightness(float value);
  float GetScreenBrightness();
  int32_t GetNetworkType();
  int32_t GetSIMOperator();
  std::string GetOSVersion();
  std::string GetDeviceIDFA();
  std::optional<std::string> GetDeviceIMEI();
  std::string GetDeviceId();
  std::string GetPackageName();
  std::string GetMacAddress();
  std::string GetVersionCode();
  std::string GetVersionName();
  std::optional<std::string> GetObbPath(const std::string& obbName);
  void SaveNotDisturbTime(const std::string& startTime, const std::string& endTime);
  void ClearNotice(int32_t noticeCode);
  void SendNormalNotice(const std::string& title, const std::string& content, int64_t actionTime,
                        int32_t noticeCode);
  void SendActNotice(const std::string& timeInfo, const std::string& title,
                     const std::string& content, int32_t noticeCode);
  std::string GetBuildTime();
  std::optional<std::string> GetDefaultLanguage();
  void OnGameLaunched();
  void ShowSplash();
  void OnLaunchError();
  void OnLaunchFail();
  void OnRestartError();
  void RelaunchGame();
  void InitSDK();
  bool IsInited();
  void Login();
  void Logout();
  void Purchase(const std::string& productJson);
  void ExtraAPI(int32_t flag, const std::string& exInfo);
  void QuitGame(bool force);
  void OpenURL(const std::string& url);
  void UploadPlayerInfo(const std::string& info);
  std::optional<std::string> GetChannel();
  std::string GetExtraKey(int32_t flag);
  void OpenSensor(int32_t sensorType);
  void CloseSensor(int32_t sensorType);
  bool IsSensorOpened(int32_t sensorType);
  int64_t GetFreeDiskSpace(const std::string& storagePath);
  int64_t GetTotalDiskSpace();
  // The file-producing requests create the folder of `path` first; an error doing so
  // reaches the caller and the request is not forwarded.
  void OpenCamera(const std::string& path, int32_t width, int32_t height);
  // An absent or empty `path` creates no folder; the implementation gets the empty text.
  void OpenAlbum(const std::optional<std::string>& path, int32_t width, int32_t height,
                 TextCallback openAlbumCallback);
  void CaptureScreen(const std::string& path, int32_t width, int32_t height, TextCallback callback);
  void StartPlayRecord(const std::string& path, VoidCallback startCallback,
                       VoidCallback stopCallback);
  void StopPlayRecord(VoidCallback stopCallback);
  void StartRecord(const std::string& path, TextCallback callback, TextCallback callBack1,
                   bool isTrans);
  void StopRecord(VoidCallback callback);
  void GoToCleanDisk(VoidCallback callback);

  // --- callback registry ---
  void RegisterInit(TextCallback callback) { m_initCallback = std::move(callback); }
  void RegisterLogin(TextCallback callback) { m_loginCallback = std::move(callback); }
  void RegisterLogout(TextCallback callback) { m_logoutCallback = std::move(callback); }
  void RegisterPurchase(TextCallback callback) { m_purchaseCallback = std::move(callback); }
  void RegisterExitNoUI(TextCallback callback) { m_exitNoUICallback = std::move(callback); }
  void RegisterExtraCallback(TextCallback callback) { m_extraAPICallback = std::move(callback); }
  void RegistermSDKQuitGameCallback(TextCallback callback) {
    m_SDKQuitGameCallback = std::move(callback);
  }
  void RegisterBatteryLevelCallback(TextCallback callback) {
    m_batteryLevelCallback = std::move(callback);
  }
  void RegisterBatteryStateCallback(TextCallback callback) {
    m_batteryStateCallback = std::move(callback);
  }
  void RegisterNetworkCallback(TextCallback callback) { m_networkCallback = std::move(callback); }
  void RegisterRecordVolumeCallback(IntCallback callback) {
    m_recordVolumeCallBack = std::move(callback);
  }
  void RegisterScreenRotatedCallback(TextCallback callback) {
    m_screenRotatedCallback = std::move(callback);
  }
  void RegisterApplicationFocusCallback(BoolCallback callback) {
    m_applicationFocusCallback = std::move(callback);
  }
  void RegisterGyroscopeCallback(TextCallback callback) {
    m_gyroscopeCallBack = std::move(callback);
  }
  void RegisterAccelerometerCallback(TextCallback callback) {
    m_accelerometerCallBack = std::move(callback);
  }
  // Empties every callback except the record-volume one.
  void ClearCallbacks();

  // --- result entry points (messages of the native side) ---
  void OnOpenCameraResult(const std::string& result);
  void OnOpenAlbumResult(const std::string& result);
  void OnCaptureScreenResult(const std::string& result);
  void OnBatteryLevelChanged(const std::string& level);
  void OnBatteryStateChanged(const std::string& state);
  void OnNetworkChanged(const std::string& status);
  void OnScreenRotated(const std::string& ori);
  void OnStartPlayRecordCallBack();
  void OnStopPlayRecordCallBack();
  // `vol` as a whole decimal number; absent counts as 0; other texts call nothing.
  void OnRecordVolumeCallback(const std::optional<std::string>& vol);
  void OnStartRecordCallBack(const std::string& result);
  void OnRealStartRecordCallBack(const std::string& result);
  void OnStopRecordCallBack();
  void OnInit(const std::string& result);
  void OnLogin(const std::string& result);
  void OnLogout(const std::string& result);
  void OnPurchase(const std::string& result);
  void OnExitNoUI(const std::string& result);
  void OnExtraAPI(const std::string& result);
  void onSDKQuitGame(const std::string& result);
  void OnGyroscopeCallBack(const std::string& data);
  void OnAccelerometerCallBack(const std::string& data);
  void OnCleanDiskCallback();

  // --- device identity ---
  std::string GetRealyDeviceId();
  std::string GetGuid();

  // --- own operations ---
  void ShakePhone();
  void QuickFixClient() {}
  // Starts `task` on this component; no handle for an empty task.
  platform::Coroutine NewStartCoroutine(platform::Task<void> task);

 private:
  static ImplementationFactory& Factory();

  std::unique_ptr<ISdkApi> _sdkApi;
  TextCallback m_captureScreenCallback;
  TextCallback m_startRecordCallback;
  TextCallback m_realStarCallback;
  VoidCallback m_stopRecordCallback;
  VoidCallback m_startPlayCallback;
  VoidCallback m_stopPlayCallback;
  TextCallback m_gyroscopeCallBack;
  TextCallback m_accelerometerCallBack;
  TextCallback m_initCallback;
  TextCallback m_loginCallback;
  TextCallback m_logoutCallback;
  TextCallback m_purchaseCallback;
  TextCallback m_exitNoUICallback;
  TextCallback m_extraAPICallback;
  TextCallback m_SDKQuitGameCallback;
  IntCallback m_recordVolumeCallBack;
  TextCallback m_batteryLevelCallback;
  TextCallback m_batteryStateCallback;
  TextCallback m_networkCallback;
  TextCallback m_screenRotatedCallback;
  BoolCallback m_applicationFocusCallback;
  TextCallback m_openAlbumCallback;
  VoidCallback m_cleanDiskCallback;
};

}  // namespace hotlaunch::sdk
