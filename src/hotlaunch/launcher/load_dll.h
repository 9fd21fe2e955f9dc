#pragma once
// The launcher component: the first code of the game that runs. It reads the build
// version record when it is created, shows the climbing start-up percentage every frame,
// and starts the launch when the native side reports that its SDK is ready.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hotlaunch/launcher/launch_guard.h"
#include "hotlaunch/platform/component.h"
#include "hotlaunch/platform/stopwatch.h"
#include "hotlaunch/platform/task.h"
#include "hotlaunch/platform/text_label.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::platform {
class AssetBundle;
}

namespace hotlaunch::platform {
class TaskSlots;
}

namespace hotlaunch::launcher {

class LoadDll : public platform::Component,
                private update::UpdateObserver,
                private update::BundlePreparer {
 public:
  using LoadDllStep = update::LoadDllStep;
  using ResInfo = update::ResInfo;
  using PackWairDownList = update::PackWairDownList;
  using ResMap = update::ResMap;

  // `updateTip` is the label the start scene wires in; the launcher requires it.
  explicit LoadDll(platform::TextLabel* updateTip);

  void Awake() override;
  void Start() override;
  void Update() override;

 private:
  update::UpdatePass updatePass_{*this};  // first: the forwarding fields below refer to it

 public:
  // --- instance fields, in declaration order ---
  const std::string ServerListName{update::UpdatePass::kServerListName};
  const std::string LocalListName{update::UpdatePass::kLocalListName};
  const std::string TempListName{update::UpdatePass::kTempListName};
  const std::string ServerVerName{update::UpdatePass::kServerVerName};
  const std::string LocalVerName{update::UpdatePass::kLocalVerName};
  LoadDllStep Step = LoadDllStep::VerCheck;
  const float P_VerCheck = 10;
  const float P_ListDown = 20;
  const float P_FilesDown = 90;
  const float P_LoadAsb = 100;
  // The manifests, the wait list and the counters are the update pass's.
  ResMap& m_gameResDict = updatePass_.m_gameResDict;
  ResMap& m_localResDict = updatePass_.m_localResDict;
  ResMap& m_tempResDict = updatePass_.m_tempResDict;
  std::array<std::unique_ptr<PackWairDownList>, 1>& m_packWairDownList =
      updatePass_.m_packWairDownList;  // filled on first frame
  int32_t& m_wairDownCount = updatePass_.m_wairDownCount;
  int32_t& m_downDownCount = updatePass_.m_downDownCount;
  bool isClose = false;
  platform::Stopwatch mStopwatch;
  std::string& m_StringBuilder = updatePass_.m_StringBuilder;
  float progressValue = 0;
  platform::EndOfFrame waitFrame;
  platform::ObjectRef<platform::TextLabel> UpdateTip;

  // --- statics ---
  static platform::ObjectRef<LoadDll> Instance;  // set on the first frame
  // Whether the app is a web build inside a web shell: set in the creation step from what
  // the host says (platform::ApplicationInfo::webShell); the launch then fetches the
  // bundles with DownloadWebGL instead of the update pass.
  static bool m_bInWX;
  static const std::vector<std::string>& AOTMetaAssemblyNames() { return s_aotMetaAssemblyNames; }

  // --- static operations for the game code ---
  static std::string GetPlatformString() { return "android"; }
  static int32_t GetOsCode() { return 2; }
  static std::optional<std::string> GetLuaMD5() { return Lua_md5; }
  static std::optional<std::string> GetUpdateServer() { return UpdateServer; }
  // Absent while no web-build file list was read; std::out_of_range for a name it lacks.
  static std::optional<std::string> GetDllBaseMd5(const std::string& name);
  static void StorageSetInt(const std::string& key, int32_t value);
  static int32_t StorageGetInt(const std::string& key, int32_t value);
  static void StorageSetString(const std::string& key, const std::string& value);
  static std::string StorageGetString(const std::string& key, const std::string& value);
  static void StorageSave();
  // The game code's healthy mark: this start went well (with the configuration's
  // "healthyMark": "game"; otherwise the hand-over is the mark). Once per launch.
  static void MarkHealthy();
  // The collected bytes of bundle `dllName`, decrypted / as stored. std::out_of_range for a
  // name without an entry (every name once the clean-up task has run); the decrypted form
  // raises the cipher's errors, with the bundle's name in front.
  static std::string GetEncryptAssetData(const std::string& dllName);
  static std::string GetAssetData(const std::string& dllName);

  // --- the update pipeline: the update pass's own ---
  using ByteCountCallback = update::UpdatePass::ByteCountCallback;
  using VersionCallback = update::UpdatePass::VersionCallback;
  static constexpr int kMaxFileAttempts = update::UpdatePass::kMaxFileAttempts;
  static constexpr int kMaxDownloadsInFlight = update::UpdatePass::kMaxDownloadsInFlight;
  // Content files fetched at once (1: one after the other); a setting of the host.
  static inline int& DownloadsInFlight = update::UpdatePass::DownloadsInFlight;
  // Set when the host chose DownloadsInFlight itself (hotlaunch run --downloads): the
  // configuration's downloadsInFlight then does not replace it.
  static inline bool DownloadsInFlightFromHost = false;
  // The stored setting holding the content address of the last launch (UpdateServer).
  static constexpr const char* kContentHostKey = "hotlaunch.contentHost";
  static constexpr double kRetryPauseSeconds = update::UpdatePass::kRetryPauseSeconds;
  static constexpr const char* kReplacingMark = update::UpdatePass::kReplacingMark;

  void LoadResourceMap(std::string_view content, ResMap& resMap) {
    updatePass_.LoadResourceMap(content, resMap);
  }
  bool LoadServerResourceMap(std::string_view versionLine = {}) {
    return updatePass_.LoadServerResourceMap(versionLine);
  }
  void LoadTempResourceMap() { updatePass_.LoadTempResourceMap(); }
  platform::Task<void> LoadLocalResourceMap() { return updatePass_.LoadLocalResourceMap(); }
  platform::Task<void> DownloadFile(std::string downloadServer, std::string fileName,
                                    ByteCountCallback onFinish) {
    return updatePass_.DownloadFile(std::move(downloadServer), std::move(fileName),
                                    std::move(onFinish));
  }
  platform::Task<void> CheckPackage(std::string downloadServer, std::string sVerName,
                                    std::string lVerName, VersionCallback onFinish) {
    return updatePass_.CheckPackage(std::move(downloadServer), std::move(sVerName),
                                    std::move(lVerName), std::move(onFinish));
  }
  platform::Task<void> DownLoadAssets(std::function<void()> onDownloadComplete,
                                      std::function<void()> onExcptionFunc) {
    return updatePass_.DownLoadAssets(std::move(onDownloadComplete), std::move(onExcptionFunc));
  }
  // Web-shell builds: the bundles straight into memory, nothing written to storage.
  platform::Task<void> DownloadWebGL(std::function<void()> onDownloadComplete) {
    return updatePass_.DownloadWebGL(std::move(onDownloadComplete), mStopwatch);
  }
  // The public keys whose signed releases the launcher takes (the launch sets those of the
  // configuration); none: releases are not checked.
  void SetReleaseKeys(const std::vector<std::string>& keyTexts) {
    updatePass_.SetReleaseKeys(keyTexts);
  }
  static std::string GetWebRequestPath(const std::string& asset) {
    return update::UpdatePass::GetWebRequestPath(asset);
  }
  static bool IsStoragePath(std::string_view path) {
    return update::UpdatePass::IsStoragePath(path);
  }
  static const std::map<std::string, std::string>& AssetDatas() { return s_assetDatas; }
  static void SetUpdateLocations(std::string updateServer, std::string updatePath) {
    update::UpdatePass::SetUpdateLocations(std::move(updateServer), std::move(updatePath));
  }

  // The ceiling of the percentage in `step`.
  float CeilingOf(LoadDllStep step) const;
  // How far the update pass's file loop has got; hosts show it beside the label, which
  // itself keeps to the step ceilings.
  const update::FilesProgress& DownloadProgress() const { return updatePass_.Progress(); }
  // Whether the launch task has been started (it runs at most once).
  bool LaunchStarted() const { return launchStarted_; }
  // How far the game start got; hosts watch it to report a start that failed.
  enum class GameStartState { NotStarted, Running, Failed, HandingOver, HandedOver };
  GameStartState GameStart() const { return gameStart_; }

 private:
  friend class GameStartProbe;  // tests run the game start on bundles they collected
  void EnterStep(LoadDllStep step) override { Step = step; }
  void FinishStep(LoadDllStep step) override { progressValue = CeilingOf(step); }
  // The code bundles are decrypted where they lie as soon as they are read, off the main
  // thread: the game start then only reads their entry tables.
  Form Prepare(const std::string& name, std::string& bytes) override;
  void Gathered(const std::string& name, const std::optional<Form>& form) override;
  // The bundle `dllName` ready to load: its plain bytes where they lie when the update pass
  // decrypted them, otherwise decrypted now (`encrypted`) or as stored.
  static std::unique_ptr<platform::AssetBundle> LoadCollectedBundle(const std::string& dllName,
                                                                    bool encrypted);
  void OnSdkInitSuccess(const std::string& data);
  void OnSdkInitFail(const std::string& data);
  void BeginLaunch();
  platform::Task<void> StartLaunch();
  // Opens the connection to the content host the last launch used (fetching its version
  // file) while the version query is in flight, so that the pass's first request finds it
  // warm: a new connection and its TLS handshake cost round trips before the first file.
  // `done` gets its slot back at the end.
  platform::Task<void> WarmContentHost(std::string updateServer,
                                       std::shared_ptr<platform::TaskSlots> done);
  void UpdateProgress();
  void OnResponseHost() {}
  void OnDownException() {}
  void StartGame();
  void RunGameStart();
  void LoadMetadataForAOTAssemblies();
  platform::Task<void> Clear();

  // Shared with the update pass, which fills them.
  static inline std::optional<std::string>& UpdateServer = update::UpdatePass::UpdateServer;
  static inline std::optional<std::string>& UpdatePath = update::UpdatePass::UpdatePath;
  static inline std::optional<std::string>& Lua_md5 = update::UpdatePass::Lua_md5;
  static inline std::optional<std::map<std::string, std::string>>& m_dicFilelist =
      update::UpdatePass::m_dicFilelist;
  static inline std::vector<std::string>& s_aotMetaAssemblyNames =
      update::UpdatePass::s_aotMetaAssemblyNames;
  static inline std::map<std::string, std::string>& s_assetDatas =
      update::UpdatePass::s_assetDatas;  // bundle file name -> bytes
  // Names of encrypted bundles whose entry in s_assetDatas holds the plain bytes already.
  static inline std::set<std::string> s_plainAssetDatas;

  LaunchGuard launchGuard_;
  bool firstFrameDone_ = false;
  bool launchHeld_ = false;  // a success message came before the first frame
  bool launchStarted_ = false;
  GameStartState gameStart_ = GameStartState::NotStarted;
  std::string labelText_;  // reused each frame
};

}  // namespace hotlaunch::launcher
