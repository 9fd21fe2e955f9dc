#include "hotlaunch/launcher/load_dll.h"

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/task_slots.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"

namespace hotlaunch::launcher {

using buildinfo::B_UpdateData;
using platform::Engine;
using platform::LogInfo;

platform::ObjectRef<LoadDll> LoadDll::Instance;
bool LoadDll::m_bInWX = false;

LoadDll::LoadDll(platform::TextLabel* updateTip) : UpdateTip(updateTip) {
  updatePass_.SetBundlePreparer(this);
  RegisterMessage("OnSdkInitSuccess", [this](const std::string& d) { OnSdkInitSuccess(d); });
  RegisterMessage("OnSdkInitFail", [this](const std::string& d) { OnSdkInitFail(d); });
}

void LoadDll::Awake() {
  m_bInWX = Engine::Current().Application().webShell;
  LogInfo(std::string("LoadDll启动，是否微信端：") + (m_bInWX ? "是" : "否"));
  // Without a readable record the launch cannot happen: the error leaves the creation step.
  B_UpdateData::Instance().InitGameVersion();
  sdk::B_SDKManager& sdkManager = sdk::B_SDKManager::Instance();
  StartCoroutine(sdkManager.InitSDKManager());
}

void LoadDll::Start() {
  Engine::Current().GetScreen().sleepTimeout = platform::Screen::kNeverSleep;
  Instance = this;
  m_packWairDownList[0] = std::make_unique<PackWairDownList>();
  LogInfo(B_UpdateData::Instance().IsFormalSdk() ? "SDK初始化成功后再继续" : "非SDK 直接继续");
  if (!UpdateTip)
    platform::LogError("LoadDll: no loading label is wired in; the percentage is not shown");
  firstFrameDone_ = true;
  if (launchHeld_) BeginLaunch();
}

void LoadDll::Update() {
  if (isClose) return;
  UpdateProgress();
  if (platform::TextLabel* label = UpdateTip.Get()) {
    platform::FormatInto(labelText_, "启动中{0}%",
                         static_cast<int64_t>(static_cast<int32_t>(progressValue)));
    label->SetText(labelText_);
  }
}

float LoadDll::CeilingOf(LoadDllStep step) const {
  switch (step) {
    case LoadDllStep::VerCheck:
      return P_VerCheck;
    case LoadDllStep::ListDown:
      return P_ListDown;
    case LoadDllStep::FilesDown:
      return P_FilesDown;
    case LoadDllStep::LoadAsb:
      return P_LoadAsb;
  }
  return P_LoadAsb;
}

void LoadDll::UpdateProgress() {
  progressValue += 1;
  float ceiling = CeilingOf(Step);
  if (progressValue > ceiling) progressValue = ceiling;
}

void LoadDll::OnSdkInitSuccess(const std::string& /*data*/) {
  LogInfo("vorlensdk OnSdkInitSuccess");
  // The native side may repeat the message; one launch is all there ever is.
  if (launchStarted_ || launchHeld_) {
    platform::LogWarning("OnSdkInitSuccess again: the launch has already started, ignored");
    return;
  }
  // A native side that answers at once can reach us before the first frame, which creates
  // the wait list the update pass works on: the launch then starts right after that step.
  if (!firstFrameDone_) {
    launchHeld_ = true;
    LogInfo("OnSdkInitSuccess before the first frame: the launch starts after it");
    return;
  }
  BeginLaunch();
}

void LoadDll::BeginLaunch() {
  launchHeld_ = false;
  launchStarted_ = true;
  StartCoroutine(StartLaunch());
}

platform::Task<void> LoadDll::WarmContentHost(std::string updateServer,
                                              std::shared_ptr<platform::TaskSlots> done) {
  // The version file is small and the pass asks for it next; what arrives is not used.
  platform::HttpRequest request(updateServer + std::string(update::UpdatePass::kServerVerName));
  request.SetMaxBodyBytes(update::UpdatePass::kMaxVersionFileBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().smallRequestDeadlineMs);
  co_await request.Send();
  done->Give();
}

void LoadDll::OnSdkInitFail(const std::string& /*data*/) {
  LogInfo("vorlensdk onSdkInitFail");
}

platform::Task<void> LoadDll::StartLaunch() {
  Engine& engine = Engine::Current();
  server::B_PhpManager::Instance().InitConfig();
  // The keys come with the build, never from a download: the configuration is a built-in
  // resource of the app, which the update pass cannot write.
  const auto& config = server::B_PhpManager::config;
  updatePass_.SetReleaseKeys(config ? config->releaseKeys : std::vector<std::string>{});
  if (config && config->downloadsInFlight && !DownloadsInFlightFromHost)
    DownloadsInFlight = *config->downloadsInFlight;
  server::B_PhpApi::ReportStep(server::ReportStepEnum::SDKInitSuccess);
  const std::string lastServer = engine.GetSettings().GetString(kContentHostKey, "");
  // Given back when the early request to the last content host has ended.
  std::shared_ptr<platform::TaskSlots> warming;
  if (!m_bInWX && platform::IsFetchableAddress(lastServer)) {
    warming = std::make_shared<platform::TaskSlots>(0);
    StartCoroutine(WarmContentHost(lastServer, warming));
  }
  mStopwatch.Restart();
  // The launch goes on whatever the query's outcome; resUrl stays "" when it failed.
  co_await server::B_PhpApi::getVersion([this] { OnResponseHost(); });
  mStopwatch.Stop();
  LogInfo(platform::Format("GetVersion elapsed time: {0} ms", mStopwatch.ElapsedMilliseconds()));

  UpdateServer = server::B_PhpApi::resUrl + "StreamingAssets/";
  UpdatePath = engine.Application().persistentDataPath + "/";
  if (!server::B_PhpApi::resUrl.empty())
    engine.GetSettings().SetString(kContentHostKey, *UpdateServer);
  // Still under way to the same host: its connection is the one the pass's first request
  // would otherwise open anew (over HTTP/1.1 a busy one is no use to it).
  if (warming && *UpdateServer == lastServer) co_await warming->Take();
  LogInfo("更新地址：" + *UpdateServer + "\n缓存路径：" + *UpdatePath + "\n包路径：" +
          engine.Application().streamingAssetsPath);
  if (!m_bInWX) {
    // A switch to a new release that a crash cut short is completed before the guard looks
    // at which release storage holds.
    updatePass_.CompleteInterruptedSwitch();
    launchGuard_.BeforeUpdate();
    co_await DownLoadAssets(
        [this] {
          launchGuard_.BeforeGameStart();
          StartGame();
        },
        [this] { OnDownException(); });
    co_return;
  }
  co_await DownloadWebGL([this] { StartGame(); });
  // Without its version file or list the web download ends without starting the game:
  // hosts learn it here instead of waiting for ever.
  if (gameStart_ == GameStartState::NotStarted) gameStart_ = GameStartState::Failed;
}

std::optional<std::string> LoadDll::GetDllBaseMd5(const std::string& name) {
  if (!m_dicFilelist) return std::nullopt;
  auto it = m_dicFilelist->find(name);
  if (it == m_dicFilelist->end())
    throw std::out_of_range("GetDllBaseMd5: \"" + name + "\" is not in the file list");
  return it->second;
}

void LoadDll::StorageSetInt(const std::string& key, int32_t value) {
  Engine::Current().GetSettings().SetInt(key, value);
}

int32_t LoadDll::StorageGetInt(const std::string& key, int32_t value) {
  return Engine::Current().GetSettings().GetInt(key, value);
}

void LoadDll::StorageSetString(const std::string& key, const std::string& value) {
  Engine::Current().GetSettings().SetString(key, value);
}

std::string LoadDll::StorageGetString(const std::string& key, const std::string& value) {
  return Engine::Current().GetSettings().GetString(key, value);
}

void LoadDll::StorageSave() {
  Engine::Current().GetSettings().Save();
}

void LoadDll::MarkHealthy() {
  if (LoadDll* launcher = Instance.Get()) launcher->launchGuard_.MarkHealthy();
}

}  // namespace hotlaunch::launcher
