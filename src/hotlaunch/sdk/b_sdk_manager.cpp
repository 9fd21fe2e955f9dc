/*
 * Stands between the game and one SDK implementation, which is chosen when the manager awakes.
 * Requests go down through _sdkApi; without an implementation they do nothing or return a fixed
 * default. Answers come back later as named messages, which the constructor ties to the On...
 * entry points, and these call the callbacks kept in the manager's fields. One-shot callbacks are
 * emptied before they run, while the others stay until they are replaced or cleared. The manager
 * also provides a device identity that falls back to a GUID kept in the settings.
 */
#include "hotlaunch/sdk/b_sdk_manager.h"

#include <charconv>
#include <utility>

#include "hotlaunch/base/whole_number.h"
#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/random.h"
#include "hotlaunch/sdk/android/b_sdk_android.h"
#include "hotlaunch/sdk/channel/b_sdk_vorlen.h"

namespace hotlaunch::sdk {

using platform::LogError;
using platform::LogInfo;

namespace {
// Calls a callback that may replace itself while it runs.
template <class Callback, class... Args>
void Call(const Callback& callback, Args&&... args) {
  // An unset callback is normal: an event that nobody listens to is dropped.
  if (!callback) return;
  // The copy keeps the function alive while it runs; if the callback assigns the field it came
  // from, the original would be destroyed in the middle of its own call.
  Callback running = callback;
  running(std::forward<Args>(args)...);
}

// Empties a one-shot field, then calls what it held, so that a new request made inside
// the callback keeps its own callback.
template <class Callback, class... Args>
void CallOnce(Callback& field, Args&&... args) {
  // The field must be empty before the call. Cleared afterwards, it would wipe the callback of a
  // request that the running one has just made.
  Callback running = std::exchange(field, nullptr);
  if (running) running(std::forward<Args>(args)...);
}

// Takes the path of a file and creates the folder that is to hold it. A path with no folder part
// needs nothing.
void CreateFolder(const std::string& path) {
  std::string folder = platform::FolderOf(path);
  if (!folder.empty()) platform::Engine::Current().GetFileSystem().CreateFolders(folder);
}

}  // namespace

// The static lives inside the function, so it is constructed on first use and can be set even
// while other static objects are still being initialised. It starts empty, which leaves the choice
// to Awake's own rule.
B_SDKManager::ImplementationFactory& B_SDKManager::Factory() {
  static ImplementationFactory factory;
  return factory;
}

// Awake reads the factory once, so it has to be set before then; a later change does not replace
// an implementation that is already in place.
void B_SDKManager::SetImplementationFactory(ImplementationFactory factory) {
  Factory() = std::move(factory);
}

// Registers the handlers before Awake picks an implementation, so messages find their entry points
// even when there is none. The handlers hold a plain this pointer, so they must not be called
// after the manager is gone.
B_SDKManager::B_SDKManager() {
  using Self = B_SDKManager;
  struct TextEntry {
    const char* name;
    void (Self::*entry)(const std::string&);
  };
  // The names are the contract with the sender of the messages, so keep their exact spelling,
  // including the small first letter of onSDKQuitGame. Renaming a method here does not require
  // renaming its message.
  static const TextEntry kTextEntries[] = {
      {"OnOpenCameraResult", &Self::OnOpenCameraResult},
      {"OnOpenAlbumResult", &Self::OnOpenAlbumResult},
      {"OnCaptureScreenResult", &Self::OnCaptureScreenResult},
      {"OnBatteryLevelChanged", &Self::OnBatteryLevelChanged},
      {"OnBatteryStateChanged", &Self::OnBatteryStateChanged},
      {"OnNetworkChanged", &Self::OnNetworkChanged},
      {"OnScreenRotated", &Self::OnScreenRotated},
      {"OnStartRecordCallBack", &Self::OnStartRecordCallBack},
      {"OnRealStartRecordCallBack", &Self::OnRealStartRecordCallBack},
      {"OnInit", &Self::OnInit},
      {"OnLogin", &Self::OnLogin},
      {"OnLogout", &Self::OnLogout},
      {"OnPurchase", &Self::OnPurchase},
      {"OnExitNoUI", &Self::OnExitNoUI},
      {"OnExtraAPI", &Self::OnExtraAPI},
      {"onSDKQuitGame", &Self::onSDKQuitGame},
      {"OnGyroscopeCallBack", &Self::OnGyroscopeCallBack},
      {"OnAccelerometerCallBack", &Self::OnAccelerometerCallBack},
  };
  struct VoidEntry {
    const char* name;
    void (Self::*entry)();
  };
  // These entry points take no argument; any text that comes with their messages is ignored.
  static const VoidEntry kVoidEntries[] = {
      {"OnStartPlayRecordCallBack", &Self::OnStartPlayRecordCallBack},
      {"OnStopPlayRecordCallBack", &Self::OnStopPlayRecordCallBack},
      {"OnStopRecordCallBack", &Self::OnStopRecordCallBack},
      {"OnCleanDiskCallback", &Self::OnCleanDiskCallback},
  };
  // The member pointer is copied into the handler, so the handler does not depend on the loop
  // variable.
  for (const auto& e : kTextEntries)
    RegisterMessage(e.name,
                    [this, entry = e.entry](const std::string& text) { (this->*entry)(text); });
  for (const auto& e : kVoidEntries)
    RegisterMessage(e.name, [this, entry = e.entry](const std::string&) { (this->*entry)(); });
  // A message without text carries the empty text: that is the absent volume, 0.
  RegisterMessage("OnRecordVolumeCallback", [this](const std::string& text) {
    // For example, an empty text reaches the callback as 0 and "35" as 35.
    OnRecordVolumeCallback(text.empty() ? std::nullopt : std::optional<std::string>(text));
  });
}

B_SDKManager::~B_SDKManager() = default;

// Chooses the implementation in a fixed order: a factory set beforehand wins and the build record
// is not consulted; then a missing record leaves _sdkApi empty; then the record's formal flag
// decides between the two built-in classes.
void B_SDKManager::Awake() {
  buildinfo::B_UpdateData& record = buildinfo::B_UpdateData::Instance();
  if (const ImplementationFactory& factory = Factory()) {
    // A factory may also return nothing; the manager then works on its defaults, as it does
    // without a build record.
    _sdkApi = factory();
  } else if (!record.HasRecord()) {
    // The rule needs the build record; without it the manager still exists, on its
    // default paths, so the native side's answers reach the game's callbacks.
    platform::LogWarning(
        "B_SDKManager: the build version record has not been read; no SDK implementation");
  } else if (record.IsFormalSdk()) {
    _sdkApi = std::make_unique<B_SdkVorlen>();
  } else {
    _sdkApi = std::make_unique<B_SdkAndroid>();
  }
}

void B_SDKManager::OnApplicationFocus(bool hasFocus) {
  Call(m_applicationFocusCallback, hasFocus);
}

void B_SDKManager::OnDestroy() {
  // Drops the game's callbacks before the implementation goes. Requests made after this point get
  // the defaults.
  ClearCallbacks();
  _sdkApi.reset();
}

// Only logs and waits for the next frame. The implementation is already chosen in Awake, and
// starting the SDK itself is the separate InitSDK call.
platform::Task<void> B_SDKManager::InitSDKManager() {
  LogInfo("InitSDKManager");
  co_await platform::NextFrame{};
}

// --- forwarding ---

void B_SDKManager::CopyToClipboard(const std::string& str) {
  // The forwarding methods test _sdkApi on each call, because it is empty before Awake, after
  // OnDestroy and when no implementation was chosen.
  if (_sdkApi) _sdkApi->CopyToClipboard(str);
}
std::string B_SDKManager::GetClipboardStr() {
  return _sdkApi ? _sdkApi->GetClipboardStr() : "";
}
std::string B_SDKManager::GetDeviceUID() {
  return _sdkApi ? _sdkApi->GetDeviceUID() : "";
}
float B_SDKManager::GetBatteryLevel() {
  return _sdkApi ? _sdkApi->GetBatteryLevel() : 1.0f;
}
int32_t B_SDKManager::GetBatteryState() {
  return _sdkApi ? _sdkApi->GetBatteryState() : -1;
}
int32_t B_SDKManager::GetScreenOri() {
  return _sdkApi ? _sdkApi->GetScreenOri() : 0;
}
void B_SDKManager::SetScreenBrightness(float value) {
  if (_sdkApi) _sdkApi->SetScreenBrightness(value);
}
float B_SDKManager::GetScreenBrightness() {
  return _sdkApi ? _sdkApi->GetScreenBrightness() : 0.0f;
}
int32_t B_SDKManager::GetNetworkType() {
  return _sdkApi ? _sdkApi->GetNetworkType() : 0;
}
int32_t B_SDKManager::GetSIMOperator() {
  return _sdkApi ? _sdkApi->GetSIMOperator() : 0;
}
std::string B_SDKManager::GetOSVersion() {
  return _sdkApi ? _sdkApi->GetOSVersion() : "";
}
std::string B_SDKManager::GetDeviceIDFA() {
  return _sdkApi ? _sdkApi->GetDeviceIDFA() : "";
}
std::optional<std::string> B_SDKManager::GetDeviceIMEI() {
  // Without an implementation this is a present but empty text, not an absent value, so a caller
  // must test for both.
  return _sdkApi ? _sdkApi->GetDeviceIMEI() : "";
}
std::string B_SDKManager::GetDeviceId() {
  return _sdkApi ? _sdkApi->GetDeviceId() : "";
}
std::string B_SDKManager::GetPackageName() {
  return _sdkApi ? _sdkApi->GetPackageName() : "";
}
std::string B_SDKManager::GetMacAddress() {
  return _sdkApi ? _sdkApi->GetMacAddress() : "";
}
std::string B_SDKManager::GetVersionCode() {
  return _sdkApi ? _sdkApi->GetVersionCode() : "";
}
std::string B_SDKManager::GetVersionName() {
  return _sdkApi ? _sdkApi->GetVersionName() : "";
}
std::optional<std::string> B_SDKManager::GetObbPath(const std::string& obbName) {
  // The default is again a present, empty text, unlike GetDefaultLanguage, which returns no value
  // at all.
  return _sdkApi ? _sdkApi->GetObbPath(obbName) : std::optional<std::string>("");
}
void B_SDKManager::SaveNotDisturbTime(const std::string& startTime, const std::string& endTime) {
  if (_sdkApi) _sdkApi->SaveNotDisturbTime(startTime, endTime);
}
void B_SDKManager::ClearNotice(int32_t noticeCode) {
  if (_sdkApi) _sdkApi->ClearNotice(noticeCode);
}
void B_SDKManager::SendNormalNotice(const std::string& title, const std::string& content,
                                    int64_t actionTime, int32_t noticeCode) {
  if (_sdkApi) _sdkApi->SendNormalNotice(title, content, actionTime, noticeCode);
}
void B_SDKManager::SendActNotice(const std::string& timeInfo, const std::string& title,
                                 const std::string& content, int32_t noticeCode) {
  if (_sdkApi) _sdkApi->SendActNotice(timeInfo, title, content, noticeCode);
}
std::string B_SDKManager::GetBuildTime() {
  if (_sdkApi) return _sdkApi->GetBuildTime();
  LogError("sdkApi is not initialized, but you are trying to access it!");
  return "";
}
std::optional<std::string> B_SDKManager::GetDefaultLanguage() {
  if (_sdkApi) return _sdkApi->GetDefaultLanguage();
  // The absent value lets a caller tell a missing implementation from a language that was really
  // given.
  return std::nullopt;
}
void B_SDKManager::OnGameLaunched() {
  if (_sdkApi) _sdkApi->OnGameLaunched();
}
void B_SDKManager::ShowSplash() {
  if (_sdkApi) _sdkApi->ShowSplash();
}
void B_SDKManager::OnLaunchError() {
  if (_sdkApi) _sdkApi->OnLaunchError();
}
void B_SDKManager::OnLaunchFail() {
  if (_sdkApi) _sdkApi->OnLaunchFail();
}
void B_SDKManager::OnRestartError() {
  if (_sdkApi) _sdkApi->OnRestartError();
}
void B_SDKManager::RelaunchGame() {
  if (_sdkApi) _sdkApi->RelaunchGame();
}
void B_SDKManager::InitSDK() {
  if (_sdkApi) _sdkApi->InitSDK();
}
bool B_SDKManager::IsInited() {
  // A missing implementation counts as not initialised, so a caller that waits for true keeps
  // waiting.
  return _sdkApi && _sdkApi->IsInited();
}
void B_SDKManager::Login() {
  if (_sdkApi) _sdkApi->Login();
}
void B_SDKManager::Logout() {
  if (_sdkApi) _sdkApi->Logout();
}
void B_SDKManager::Purchase(const std::string& productJson) {
  if (_sdkApi) _sdkApi->Purchase(productJson);
}
void B_SDKManager::ExtraAPI(int32_t flag, const std::string& exInfo) {
  if (_sdkApi) _sdkApi->ExtraAPI(flag, exInfo);
}
void B_SDKManager::QuitGame(bool force) {
  if (_sdkApi) _sdkApi->QuitGame(force);
}
void B_SDKManager::OpenURL(const std::string& url) {
  if (_sdkApi) _sdkApi->OpenURL(url);
}
void B_SDKManager::UploadPlayerInfo(const std::string& info) {
  if (_sdkApi) _sdkApi->UploadPlayerInfo(info);
}
std::optional<std::string> B_SDKManager::GetChannel() {
  // The default is a readable marker rather than an empty text; callers that use the channel as a
  // key must expect it.
  return _sdkApi ? _sdkApi->GetChannel() : "No SDKAPI";
}
std::string B_SDKManager::GetExtraKey(int32_t flag) {
  return _sdkApi ? _sdkApi->GetExtraKey(flag) : "No SDKAPI";
}
void B_SDKManager::OpenSensor(int32_t sensorType) {
  if (_sdkApi) _sdkApi->OpenSensor(sensorType);
}
void B_SDKManager::CloseSensor(int32_t sensorType) {
  if (_sdkApi) _sdkApi->CloseSensor(sensorType);
}
bool B_SDKManager::IsSensorOpened(int32_t sensorType) {
  return _sdkApi && _sdkApi->IsSensorOpened(sensorType);
}
int64_t B_SDKManager::GetFreeDiskSpace(const std::string& storagePath) {
  if (_sdkApi) return _sdkApi->GetFreeDiskSpace(storagePath);
  LogError("sdkApi is not inited");
  // A negative size sets a missing implementation apart from an answer of 0 bytes.
  return -1;
}
int64_t B_SDKManager::GetTotalDiskSpace() {
  if (_sdkApi) return _sdkApi->GetTotalDiskSpace();
  LogError("sdkApi is not inited");
  return -1;
}

// Takes no callback: OnOpenCameraResult only logs the answer. Without an implementation the folder
// is not created either.
void B_SDKManager::OpenCamera(const std::string& path, int32_t width, int32_t height) {
  if (!_sdkApi) return;
  CreateFolder(path);
  _sdkApi->OpenCamera(path, width, height);
}

void B_SDKManager::OpenAlbum(const std::optional<std::string>& path, int32_t width, int32_t height,
                             TextCallback openAlbumCallback) {
  if (!_sdkApi) return;
  // The path is optional here. An absent one creates no folder and reaches the implementation as
  // the empty text.
  if (path && !path->empty()) CreateFolder(*path);
  // Stored before the request, so that an answer given during the call already finds it. There is
  // one field, so a second request before the first answer replaces the first callback. When the
  // method returns early for want of an implementation, the callback is neither kept nor called.
  m_openAlbumCallback = std::move(openAlbumCallback);
  _sdkApi->OpenAlbum(path.value_or(""), width, height);
}

void B_SDKManager::CaptureScreen(const std::string& path, int32_t width, int32_t height,
                                 TextCallback callback) {
  if (!_sdkApi) return;
  CreateFolder(path);
  // Follows the same order as OpenAlbum: folder, callback, then the request. The field holds one
  // callback, so overlapping captures do not each get their own answer.
  m_captureScreenCallback = std::move(callback);
  _sdkApi->CaptureScreen(path, width, height);
}

void B_SDKManager::StartPlayRecord(const std::string& path, VoidCallback startCallback,
                                   VoidCallback stopCallback) {
  if (!_sdkApi) return;
  _sdkApi->StartPlayRecord(path);
  // Both fields are overwritten on every call, so passing an empty callback removes the one from
  // an earlier playback.
  m_startPlayCallback = std::move(startCallback);
  m_stopPlayCallback = std::move(stopCallback);
}

void B_SDKManager::StopPlayRecord(VoidCallback stopCallback) {
  if (!_sdkApi) return;
  _sdkApi->StopPlayRecord();
  // Uses the same field as StartPlayRecord, so the callback given here takes the place of the one
  // given at the start, and an empty one silences the stop message.
  m_stopPlayCallback = std::move(stopCallback);
}

void B_SDKManager::StartRecord(const std::string& path, TextCallback callback,
                               TextCallback callBack1, bool isTrans) {
  if (!_sdkApi) return;
  CreateFolder(path);
  _sdkApi->StartRecord(path, isTrans);
  // The two callbacks answer different messages: the first runs once, on OnStartRecordCallBack,
  // and the second stays set and runs on each OnRealStartRecordCallBack.
  m_startRecordCallback = std::move(callback);
  m_realStarCallback = std::move(callBack1);
}

void B_SDKManager::StopRecord(VoidCallback callback) {
  if (!_sdkApi) return;
  _sdkApi->StopRecord();
  m_stopRecordCallback = std::move(callback);
}

void B_SDKManager::GoToCleanDisk(VoidCallback callback) {
  if (!_sdkApi) return;
  // Set before the request, so an answer that comes during the call is not lost.
  m_cleanDiskCallback = std::move(callback);
  _sdkApi->GoToCleanDisk();
}

// --- registry ---

void B_SDKManager::ClearCallbacks() {
  // Runs from OnDestroy, and drops one-shot callbacks along with lasting ones, so a request still
  // under way gets no answer. A new callback field needs its line here, or it stays set after the
  // manager is destroyed.
  m_captureScreenCallback = nullptr;
  m_startRecordCallback = nullptr;
  m_realStarCallback = nullptr;
  m_stopRecordCallback = nullptr;
  m_startPlayCallback = nullptr;
  m_stopPlayCallback = nullptr;
  m_gyroscopeCallBack = nullptr;
  m_accelerometerCallBack = nullptr;
  m_initCallback = nullptr;
  m_loginCallback = nullptr;
  m_logoutCallback = nullptr;
  m_purchaseCallback = nullptr;
  m_exitNoUICallback = nullptr;
  m_extraAPICallback = nullptr;
  m_SDKQuitGameCallback = nullptr;
  // m_recordVolumeCallBack stays registered.
  m_batteryLevelCallback = nullptr;
  m_batteryStateCallback = nullptr;
  m_networkCallback = nullptr;
  m_screenRotatedCallback = nullptr;
  m_applicationFocusCallback = nullptr;
  m_openAlbumCallback = nullptr;
  m_cleanDiskCallback = nullptr;
}

// --- entry points ---

void B_SDKManager::OnOpenCameraResult(const std::string& result) {
  LogInfo("OnOpenCameraResult: " + result);
}
void B_SDKManager::OnOpenAlbumResult(const std::string& result) {
  LogInfo("OnOpenAlbumResult: " + result);
  // One-shot: a second answer without a new request finds the field empty and is only logged.
  CallOnce(m_openAlbumCallback, result);
}
void B_SDKManager::OnCaptureScreenResult(const std::string& result) {
  LogInfo("OnCaptureScreenResult: " + result);
  CallOnce(m_captureScreenCallback, result);
}
void B_SDKManager::OnBatteryLevelChanged(const std::string& level) {
  // The callback stays set, since changes of this kind can be reported again and again. The text
  // is passed on unparsed.
  Call(m_batteryLevelCallback, level);
}
void B_SDKManager::OnBatteryStateChanged(const std::string& state) {
  Call(m_batteryStateCallback, state);
}
void B_SDKManager::OnNetworkChanged(const std::string& status) {
  Call(m_networkCallback, status);
}
void B_SDKManager::OnScreenRotated(const std::string& ori) {
  Call(m_screenRotatedCallback, ori);
}
void B_SDKManager::OnStartPlayRecordCallBack() {
  LogInfo("OnStartPlayRecordCallBack");
  Call(m_startPlayCallback);
}
void B_SDKManager::OnStopPlayRecordCallBack() {
  LogInfo("OnStopPlayRecordCallBack");
  Call(m_stopPlayCallback);
}
void B_SDKManager::OnRecordVolumeCallback(const std::optional<std::string>& vol) {
  if (!m_recordVolumeCallBack) return;
  // An absent volume counts as 0, while a text that is not a whole number yields no value, and the
  // callback is then skipped rather than given a made-up number.
  std::optional<int32_t> volume = vol ? base::ParseWholeNumber(*vol) : std::optional<int32_t>(0);
  if (volume) Call(m_recordVolumeCallBack, *volume);
}
void B_SDKManager::OnStartRecordCallBack(const std::string& result) {
  LogInfo("OnStartRecordCallBack: " + result);
  // Clearing the field first lets the callback start another recording with a callback of its own.
  CallOnce(m_startRecordCallback, result);
}
void B_SDKManager::OnRealStartRecordCallBack(const std::string& result) {
  Call(m_realStarCallback, result);
}
void B_SDKManager::OnStopRecordCallBack() {
  LogInfo("OnStopRecordCallBack");
  Call(m_stopRecordCallback);
}
void B_SDKManager::OnInit(const std::string& result) {
  Call(m_initCallback, result);
}
void B_SDKManager::OnLogin(const std::string& result) {
  Call(m_loginCallback, result);
}
void B_SDKManager::OnLogout(const std::string& result) {
  Call(m_logoutCallback, result);
}
void B_SDKManager::OnPurchase(const std::string& result) {
  Call(m_purchaseCallback, result);
}
void B_SDKManager::OnExitNoUI(const std::string& result) {
  Call(m_exitNoUICallback, result);
}
void B_SDKManager::OnExtraAPI(const std::string& result) {
  Call(m_extraAPICallback, result);
}
void B_SDKManager::onSDKQuitGame(const std::string& result) {
  // The callback runs before the engine is told to quit, which gives the game its chance to finish
  // its work. The quit follows even when no callback is set.
  Call(m_SDKQuitGameCallback, result);
  platform::Engine::Current().Quit();
}
void B_SDKManager::OnGyroscopeCallBack(const std::string& data) {
  Call(m_gyroscopeCallBack, data);
}
void B_SDKManager::OnAccelerometerCallBack(const std::string& data) {
  Call(m_accelerometerCallBack, data);
}
void B_SDKManager::OnCleanDiskCallback() {
  CallOnce(m_cleanDiskCallback);
}

// --- identity and own operations ---

std::string B_SDKManager::GetRealyDeviceId() {
  // Without an implementation there is no source to ask, so the stored GUID is the identity.
  // Otherwise the order is IMEI, device id, IDFA, then GUID. With B_SdkAndroid, when the IMEI and
  // the Android id both come back empty, the IDFA is empty too and the GUID is used.
  if (!_sdkApi) return GetGuid();
  // Each source is asked only when the one before gave nothing.
  if (std::optional<std::string> imei = _sdkApi->GetDeviceIMEI(); imei && !imei->empty())
    return *imei;
  if (std::string id = _sdkApi->GetDeviceId(); !id.empty()) return id;
  if (std::string idfa = _sdkApi->GetDeviceIDFA(); !idfa.empty()) return idfa;
  // The result depends on which sources answer at this moment, so it can differ between calls, for
  // example when the IMEI becomes readable later.
  return GetGuid();
}

std::string B_SDKManager::GetGuid() {
  platform::Settings& settings = platform::Engine::Current().GetSettings();
  // An empty stored text counts as no identity, so it is replaced by a new GUID.
  std::string stored = settings.GetString(DeviceIdKey, "");
  if (!stored.empty()) return stored;
  std::string guid = platform::NewGuid();
  settings.SetString(DeviceIdKey, guid);
  // Saved at once, so that the next start reads the same GUID instead of making another.
  settings.Save();
  return guid;
}

void B_SDKManager::ShakePhone() {
  // Goes straight to the engine's device, so it does not depend on an SDK implementation.
  platform::Engine::Current().GetDevice().Vibrate();
}

platform::Coroutine B_SDKManager::NewStartCoroutine(platform::Task<void> task) {
  // An empty task is not started; the caller gets an empty coroutine handle instead.
  if (!task.IsValid()) return {};
  return StartCoroutine(std::move(task));
}

}  // namespace hotlaunch::sdk
