/*
 * Plays the platform SDK in tests. Each override passes through one of two private Note overloads,
 * which append a text such as "OpenAlbum(a.png,64,32)" to calls; the overload with a value also
 * hands that value back as the answer. Tests can change the public answer fields before a call and
 * read calls afterwards. No override touches a device or calls back into the manager, so a test
 * has to trigger follow-up events itself.
 */
#pragma once
// A scripted ISdkApi: records each call with its arguments and answers with values a test
// can tell apart from the manager's defaults.
#include <optional>
#include <string>
#include <vector>

#include "hotlaunch/sdk/i_sdk_api.h"

namespace hotlaunch::sdk::test {

class RecordingSdk : public ISdkApi {
 public:
  // Kept in call order and not cleared here, so a test that wants only the later calls has to
  // clear it or remember its size. Nothing locks it: calls must come from one thread.
  std::vector<std::string> calls;
  // Read at each call, so a change takes effect from the next one. Being optional, these two can
  // tell an absent value (nullopt) from an empty text; deviceId and idfa can only be empty.
  std::optional<std::string> imei = "imei-1", channel = "chan";
  std::string deviceId = "android-1", idfa = "idfa-1";

  // T is deduced as const char* here; the literal becomes a std::string only on return.
  std::string GetBuildTime() override { return Note("GetBuildTime", "bt"); }
  std::string GetDefaultLanguage() override { return Note("GetDefaultLanguage", "xx"); }
  void OnGameLaunched() override { Note("OnGameLaunched"); }
  void ShowSplash() override { Note("ShowSplash"); }
  void OnLaunchError() override { Note("OnLaunchError"); }
  void OnLaunchFail() override { Note("OnLaunchFail"); }
  void OnRestartError() override { Note("OnRestartError"); }
  void RelaunchGame() override { Note("RelaunchGame"); }
  void OpenCamera(const std::string& p, int32_t w, int32_t h) override {
    // Arguments are joined by commas without spaces or escaping, so a path "a,b" reads like two
    // arguments, and expected texts must match this form exactly.
    Note("OpenCamera(" + p + "," + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void OpenAlbum(const std::string& p, int32_t w, int32_t h) override {
    Note("OpenAlbum(" + p + "," + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  void CaptureScreen(const std::string& p, int32_t w, int32_t h) override {
    Note("CaptureScreen(" + p + "," + std::to_string(w) + "," + std::to_string(h) + ")");
  }
  int64_t GetFreeDiskSpace(const std::string& p) override {
    return Note("GetFreeDiskSpace(" + p + ")", 11);
  }
  // The expected JSON in report_test.cpp carries this 12 as rom_size, so the two change together.
  int64_t GetTotalDiskSpace() override { return Note("GetTotalDiskSpace", 12); }
  // Only records the call; a callback waiting in the manager is not answered from here.
  void GoToCleanDisk() override { Note("GoToCleanDisk"); }
  void CopyToClipboard(const std::string& s) override { Note("CopyToClipboard(" + s + ")"); }
  std::string GetClipboardStr() override { return Note("GetClipboardStr", "clip"); }
  std::string GetDeviceUID() override { return Note("GetDeviceUID", "uid"); }
  float GetBatteryLevel() override { return Note("GetBatteryLevel", 0.25f); }
  int32_t GetBatteryState() override { return Note("GetBatteryState", 3); }
  int32_t GetScreenOri() override { return Note("GetScreenOri", 4); }
  void SetScreenBrightness(float v) override {
    // std::to_string prints six decimals: 0.5f is recorded as SetScreenBrightness(0.500000).
    Note("SetScreenBrightness(" + std::to_string(v) + ")");
  }
  float GetScreenBrightness() override { return Note("GetScreenBrightness", 0.5f); }
  int32_t GetNetworkType() override { return Note("GetNetworkType", 6); }
  int32_t GetSIMOperator() override { return Note("GetSIMOperator", 7); }
  std::string GetOSVersion() override { return Note("GetOSVersion", "os"); }
  std::string GetDeviceIDFA() override { return Note("GetDeviceIDFA", idfa); }
  // T is the whole optional, so nullopt reaches the caller as it is.
  std::optional<std::string> GetDeviceIMEI() override { return Note("GetDeviceIMEI", imei); }
  std::string GetDeviceId() override { return Note("GetDeviceId", deviceId); }
  std::string GetPackageName() override { return Note("GetPackageName", "pkg"); }
  std::string GetMacAddress() override { return Note("GetMacAddress", "mac"); }
  std::string GetVersionCode() override { return Note("GetVersionCode", "vc"); }
  std::string GetVersionName() override { return Note("GetVersionName", "vn"); }
  std::optional<std::string> GetObbPath(const std::string& n) override {
    return Note("GetObbPath(" + n + ")", std::optional<std::string>("obb"));
  }
  bool IsSensorOpened(int32_t t) override {
    return Note("IsSensorOpened(" + std::to_string(t) + ")", true);
  }
  void OpenSensor(int32_t t) override { Note("OpenSensor(" + std::to_string(t) + ")"); }
  void CloseSensor(int32_t t) override { Note("CloseSensor(" + std::to_string(t) + ")"); }
  void StartPlayRecord(const std::string& p) override { Note("StartPlayRecord(" + p + ")"); }
  void StopPlayRecord() override { Note("StopPlayRecord"); }
  void StartRecord(const std::string& p, bool t) override {
    // Spelled out because std::to_string on a bool would give 1 or 0.
    Note("StartRecord(" + p + "," + (t ? "true" : "false") + ")");
  }
  void StopRecord() override { Note("StopRecord"); }
  void SaveNotDisturbTime(const std::string& a, const std::string& b) override {
    Note("SaveNotDisturbTime(" + a + "," + b + ")");
  }
  void ClearNotice(int32_t c) override { Note("ClearNotice(" + std::to_string(c) + ")"); }
  void SendNormalNotice(const std::string& t, const std::string& c, int64_t at,
                        int32_t code) override {
    Note("SendNormalNotice(" + t + "," + c + "," + std::to_string(at) + "," + std::to_string(code) +
         ")");
  }
  void SendActNotice(const std::string& i, const std::string& t, const std::string& c,
                     int32_t code) override {
    Note("SendActNotice(" + i + "," + t + "," + c + "," + std::to_string(code) + ")");
  }
  void InitSDK() override { Note("InitSDK"); }
  // True from the start, whether or not InitSDK was called.
  bool IsInited() override { return Note("IsInited", true); }
  void Login() override { Note("Login"); }
  void Logout() override { Note("Logout"); }
  void Purchase(const std::string& j) override { Note("Purchase(" + j + ")"); }
  void UploadPlayerInfo(const std::string& i) override { Note("UploadPlayerInfo(" + i + ")"); }
  void ExtraAPI(int32_t f, const std::string& e) override {
    Note("ExtraAPI(" + std::to_string(f) + "," + e + ")");
  }
  // The std::string has to come first, since adding two char pointers does not compile.
  void QuitGame(bool f) override { Note(std::string("QuitGame(") + (f ? "true" : "false") + ")"); }
  void OpenURL(const std::string& u) override { Note("OpenURL(" + u + ")"); }
  std::optional<std::string> GetChannel() override { return Note("GetChannel", channel); }
  std::string GetExtraKey(int32_t f) override {
    return Note("GetExtraKey(" + std::to_string(f) + ")", "key");
  }

 private:
  void Note(std::string call) { calls.push_back(std::move(call)); }
  // The answer is copied in when the call is made, so changing a field such as channel later does
  // not alter an answer already given.
  template <class T>
  T Note(std::string call, T value) {
    calls.push_back(std::move(call));
    return value;
  }
};

}  // namespace hotlaunch::sdk::test
