// The asset update pass: the pipeline from the version check to the bundles.
#include "hotlaunch/update/update_pass.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/frame_share.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/rollback.h"

namespace hotlaunch::update {

using platform::LogError;
using platform::LogInfo;
using server::B_PhpApi;
using server::ReportStepEnum;

std::optional<std::string> UpdatePass::UpdateServer;
std::optional<std::string> UpdatePass::UpdatePath;
std::optional<std::string> UpdatePass::Lua_md5;
std::optional<std::map<std::string, std::string>> UpdatePass::m_dicFilelist;
std::vector<std::string> UpdatePass::s_aotMetaAssemblyNames;
std::map<std::string, std::string> UpdatePass::s_assetDatas;
std::vector<std::string> UpdatePass::s_refusedBundles;
int UpdatePass::DownloadsInFlight = 1;

namespace {
// The launcher configuration, or its defaults when there is none.
const server::URLConfig& Config() {
  static const server::URLConfig defaults;
  return server::B_PhpManager::config ? *server::B_PhpManager::config : defaults;
}

// A first install's pack or patch index lists thousands of lines: one that large is read
// while frames go on (10,000 lines take about 10 ms).
constexpr size_t kOffFrameIndexBytes = 64 << 10;

template <typename Index, typename Read>
platform::Task<void> ReadIndex(const std::string& text, std::optional<Index>& index, Read read) {
  auto work = [&] { index = read(text); };
  if (text.size() >= kOffFrameIndexBytes)
    co_await platform::RunOffMainThread(work);
  else
    work();
}

// The first line of "ver.txt", or nothing.
std::optional<std::string> RecordedVersion(StateFiles& storage) {
  std::optional<std::string> text = storage.Read(UpdatePass::kLocalVerName);
  if (!text || text->empty()) return std::nullopt;
  return text->substr(0, text->find_first_of("\r\n"));
}

BundleRoots Roots() {
  platform::Engine& engine = platform::Engine::Current();
  return {engine.GetFileSystem(), UpdatePass::UpdatePath.value_or(""),
          engine.Application().streamingAssetsPath};
}
}  // namespace

void UpdatePass::SetUpdateLocations(std::string updateServer, std::string updatePath) {
  UpdateServer = std::move(updateServer);
  UpdatePath = std::move(updatePath);
}

std::string UpdatePass::GetWebRequestPath(const std::string& asset) {
  return SourceOf(asset).address;
}

UpdatePass::BundleSource UpdatePass::SourceOf(const std::string& asset) {
  return Roots().SourceOf(asset);
}

StateFiles UpdatePass::Storage() const {
  return StateFiles(platform::Engine::Current().GetFileSystem(), UpdatePath.value_or(""));
}

UpdateContext UpdatePass::Context() const {
  platform::Engine& engine = platform::Engine::Current();
  UpdateContext context{.files = engine.GetFileSystem(),
                        .storage = Storage(),
                        .contentServer = UpdateServer.value_or(""),
                        .settings = {},
                        .disk = {}};
  context.settings.downloadsInFlight = DownloadsInFlight;
  context.settings.keepReplaced = Config().rollbackAfterFailedStarts > 0;
  context.settings.patches = Config().patches;
  context.settings.packs = Config().packs;
  context.settings.manifestDeadlineMs = engine.GetHttp().GetSettings().manifestDeadlineMs;
  sdk::B_SDKManager& sdk = sdk::B_SDKManager::Instance();
  if (sdk.sdkApi()) {
    const std::string storagePath = UpdatePath.value_or("");
    context.disk.sdkFreeSpace = [&sdk, storagePath] { return sdk.GetFreeDiskSpace(storagePath); };
    context.disk.openCleaning = [&sdk](std::function<void()> answered) {
      sdk.GoToCleanDisk(std::move(answered));
    };
  }
  return context;
}

WaitList UpdatePass::Plan(const UpdateContext& context) const {
  WaitList::Sources sources{.local = m_localResDict,
                            .temp = m_tempResDict,
                            .patches = patches_ ? &*patches_ : nullptr,
                            .packs = packs_ ? &*packs_ : nullptr,
                            .signedEntry = {}};
  if (statement_) sources.signedEntry = [this](std::string_view path) { return SignedEntry(path); };
  return WaitList(context.files, context.storage, std::move(sources));
}

platform::Task<void> UpdatePass::DownLoadAssets(std::function<void()> onDownloadComplete,
                                                std::function<void()> onExcptionFunc) {
  PackWairDownList& pack = *m_packWairDownList[0];
  bool isDllChange = false, succeeded = false;
  int32_t count = 0;
  staged_.clear();
  try {
    // A switch a crash cut short is completed before anything reads content; while it
    // cannot be, nothing is staged over the files it still has to move.
    if (!CompleteInterruptedSwitch()) throw std::runtime_error("the update waits for the switch");
    isDllChange = co_await CheckVersion(pack);
    if (isDllChange && co_await AcceptStatement(pack) && co_await LoadManifests(pack)) {
      co_await CompareManifests(pack);
      const int32_t fetched = co_await FetchFiles(pack);
      count = static_cast<int32_t>(pack.list.size());
      succeeded = fetched == count && m_wairDownCount < 1 && m_downDownCount == count;
    }
  } catch (const std::exception& e) {
    // Whatever went wrong, the launch goes on: the failure outcome, then the bundles.
    LogError(std::string("update pass: ") + e.what());
    isDllChange = true;
    succeeded = false;
  }
  if (!isDllChange) {
    LogInfo("Update : Dll No Change !");
  } else if (succeeded) {
    co_await Commit(pack);
  } else {
    // Nothing of the new release is in place: what the game reads is the release storage
    // records, whose manifest is the local one.
    m_gameResDict = std::move(m_localResDict);
    m_localResDict.Clear();
    LogError("下载异常 已下载" + std::to_string(m_downDownCount) +
             " 等待数:" + std::to_string(m_wairDownCount) + " 总文件数:" + std::to_string(count));
    if (onExcptionFunc) onExcptionFunc();
  }
  co_await GatherBundles();
  onDownloadComplete();
  // What the switch left in the staging folder (the files it replaced and did not keep) is
  // freed last, off the main thread where the file system allows it, while the game starts.
  if (switched_) co_await RemoveLeftovers();
}

platform::Task<void> UpdatePass::RemoveLeftovers() {
  switched_ = false;
  const StateFiles storage = Storage();
  std::string failure;
  auto work = [&storage, &failure] {
    try {
      ReleaseSwitch(storage).RemoveLeftovers();
    } catch (const std::exception& e) {
      failure = e.what();  // the next switch removes what is left
    }
  };
  if (storage.files().SafeFromAnyThread())
    co_await platform::RunOffMainThread(work);
  else
    work();
  if (!failure.empty()) platform::LogWarning(failure);
}

platform::Task<bool> UpdatePass::CheckVersion(PackWairDownList& pack) {
  auto newmd5Rolled = [this](const std::string& version) {
    try {
      return RolledBackVersions(Storage()).Contains(version);
    } catch (const std::exception& e) {
      LogError(e.what());
      return false;
    }
  };
  bool isDllChange = false;
  observer_.EnterStep(LoadDllStep::VerCheck);
  if (UpdateServer->find("://") == std::string::npos) {
    // The version query gave no content address (it failed, and said why): there is
    // nothing to ask, and the release storage holds starts. An address of another kind
    // goes on to be refused, with a warning naming it.
    LogInfo("no content address to update from; the release in storage starts");
    observer_.FinishStep(LoadDllStep::VerCheck);
    B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLVersionSuccess);
    co_return false;
  }
  co_await CheckPackage(
      *UpdateServer, std::string(kServerVerName), std::string(kLocalVerName),
      [&](bool isChange, std::optional<std::string>, std::optional<std::string> newmd5) {
        observer_.FinishStep(LoadDllStep::VerCheck);
        B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLVersionSuccess);
        if (isChange) {
          isDllChange = true;
          pack.md5 = newmd5.value_or("");
          pack.isChange = true;
        }
      });
  if (isDllChange && newmd5Rolled(pack.md5)) {
    platform::LogWarning("version " + pack.md5 +
                         " was rolled back on this device: it is not installed again until the "
                         "server publishes another");
    pack.isChange = false;
    isDllChange = false;
  }
  co_return isDllChange;
}

platform::Task<bool> UpdatePass::LoadManifests(PackWairDownList& pack) {
  m_gameResDict.Clear();
  m_localResDict.Clear();
  m_tempResDict.Clear();
  pack.list.clear();
  pack.fileSize = 0;
  observer_.EnterStep(LoadDllStep::ListDown);
  try {
    co_await LoadLocalResourceMap();
  } catch (const std::exception& e) {
    // Without knowing what storage holds, nothing can be compared or recorded.
    LogError(std::string("local manifest unreadable: ") + e.what());
    co_return false;
  }
  try {
    LoadTempResourceMap();
  } catch (const std::exception& e) {
    LogError(e.what());  // an unreadable list vouches for nothing
    m_tempResDict.Clear();
  }
  patches_.reset();
  packs_.reset();
  std::optional<std::string> manifest;
  // Where the version line is the manifest's MD5 (as publish writes it), the pack index of
  // that manifest goes out beside it: a round trip less before the first piece. It counts
  // only once the manifest proves to be that one.
  const bool indexBeside = Config().packs && IsMd5Text(pack.md5);
  if (indexBeside) {
    std::vector<platform::Task<void>> both;
    both.push_back(FetchManifestInto(manifest));
    both.push_back(LoadPackIndex(pack.md5));
    co_await platform::WhenAll(std::move(both));
  } else {
    manifest = co_await FetchManifest();
  }
  B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLManifestSuccess);
  observer_.FinishStep(LoadDllStep::ListDown);
  if (!manifest) {
    LogInfo("File not exist : " + *UpdatePath + std::string(kServerListName));
    co_return false;
  }
  auto started = std::chrono::steady_clock::now();
  const bool manifestRead = ReadServerManifest(*manifest, pack.md5);
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  LogInfo("LoadServerResourceMap " + *UpdatePath + std::string(kServerListName) +
          "  耗时:" + platform::Format("{0}", ms) + "ms ");
  if (!manifestRead) packs_.reset();
  if (manifestRead && Config().patches) co_await LoadPatchIndex();
  if (manifestRead && Config().packs && !indexBeside)
    co_await LoadPackIndex(platform::Md5Hex(*manifest));
  co_return manifestRead;
}

platform::Task<void> UpdatePass::FetchManifestInto(std::optional<std::string>& manifest) {
  manifest = co_await FetchManifest();
}

platform::Task<void> UpdatePass::LoadPackIndex(std::string manifestMd5) {
  const std::string address = *UpdateServer + std::string(PackIndex::kName) + "?v=" + manifestMd5;
  platform::HttpRequest request(address);
  request.SetMaxBodyBytes(PackIndex::kMaxBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().manifestDeadlineMs);
  co_await request.Send();
  if (request.result() != platform::HttpResult::Success) {
    LogInfo("no pack index (" + request.error() + "): every file is fetched alone");
    co_return;
  }
  // Only the index of this manifest counts: one of another publish would name other packs.
  std::string refusal;
  co_await ReadIndex(request.text(), packs_, [&manifestMd5, &refusal](const std::string& text) {
    return PackIndex::Parse(text, manifestMd5, &refusal);
  });
  if (!refusal.empty()) {
    platform::LogWarning("pack index not used: " + refusal + "; every file is fetched alone");
    packs_.reset();
    co_return;
  }
  LogInfo("pack index: " + std::to_string(packs_->size()) + " file(s) in packs");
}

platform::Task<void> UpdatePass::LoadPatchIndex() {
  const std::string address =
      *UpdateServer + std::string(PatchIndex::kName) + "?v=" + m_packWairDownList[0]->md5;
  platform::HttpRequest request(address);
  request.SetMaxBodyBytes(PatchIndex::kMaxBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().manifestDeadlineMs);
  co_await request.Send();
  if (request.result() != platform::HttpResult::Success) {
    LogInfo("no patch index (" + request.error() + "): every file is fetched whole");
    co_return;
  }
  co_await ReadIndex(request.text(), patches_,
                     [](const std::string& text) { return PatchIndex::Parse(text); });
  LogInfo("patch index: " + std::to_string(patches_->size()) + " patch(es) offered");
}

platform::Task<void> UpdatePass::CompareManifests(PackWairDownList& pack) {
  // Staged files are read back to check what an interrupted pass left; a frame goes by
  // now and then, so the loading screen lives on while many large files are read or a
  // manifest of many entries is compared.
  constexpr int64_t kReadPerFrame = 64 << 20;
  const UpdateContext context = Context();
  const WaitList plan = Plan(context);
  int64_t read = 0;
  FrameShare share;
  for (const auto& [path, entry] : m_gameResDict) {  // in server order
    if (read >= kReadPerFrame || share.Spent()) {
      read = 0;
      co_await platform::NextFrame{};
      share.Renew();
    }
    switch (plan.Decide(entry, read)) {
      case WaitList::Verdict::Staged:
        staged_.insert(entry.md5Path.str());
        break;
      case WaitList::Verdict::Fetch:
        pack.list.push_back(entry);
        pack.fileSize += entry.size;
        break;
      case WaitList::Verdict::OutsideStorage:
      case WaitList::Verdict::Reserved:
      case WaitList::Verdict::Unchanged:
        break;
    }
  }
}

platform::Task<int32_t> UpdatePass::FetchFiles(PackWairDownList& pack) {
  observer_.EnterStep(LoadDllStep::FilesDown);
  const UpdateContext context = Context();
  m_downDownCount = 0;  // files completed in this pass
  m_wairDownCount = 0;
  LogInfo("downloadServer : " + context.contentServer +
          " Total:" + std::to_string(pack.list.size()));
  if (pack.list.empty()) co_return 0;
  int64_t bytes = 0;
  for (const ResInfo& entry : pack.list) bytes += std::max<int32_t>(entry.size, 0);
  if (!co_await EnsureDiskSpace(context, bytes)) co_return -1;  // nothing fetched
  const WaitList plan = Plan(context);
  FileLoop loop(context, plan, progress_, {m_wairDownCount, m_downDownCount}, staged_);
  co_return co_await loop.Run(pack.list);
}

platform::Task<void> UpdatePass::Commit(PackWairDownList& pack) {
  // The manifest and statement join the staged files; the switch makes them durable and
  // writes its journal, and from there on it completes, in this launch or the next.
  pack.list.clear();
  pack.fileSize = 0;
  m_wairDownCount = 0;
  m_downDownCount = 0;
  try {
    const UpdateContext context = Context();
    StateFiles files = context.storage;
    ReleaseSwitch::Plan plan{
        .version = pack.md5, .keepReplaced = context.settings.keepReplaced, .files = {}};
    // Two lines naming one file ("d/x" and "d/./x") are both listed: the switch moves it once.
    for (const auto& [path, entry] : m_gameResDict)
      if (staged_.count(std::string(path))) plan.files.emplace_back(path);
    staged_.clear();
    files.files().CreateFolders(files.PathOf(ReleaseSwitch::kFolder));
    if (files.Exists(kServerListName)) files.Promote(kServerListName, ReleaseSwitch::kManifestName);
    if (statement_ && files.Exists(ReleaseStatement::kServerName))
      files.Promote(ReleaseStatement::kServerName, ReleaseSwitch::kStatementName);
    const std::optional<std::string> base = RecordedVersion(files);
    LogInfo("Write Ver.txt: " + files.PathOf(kLocalVerName));
    ReleaseSwitch::Completed done;
    // The flushes take as long as the disk needs, and the moves as long as the files are
    // many: frames go on meanwhile where the file system allows it.
    auto work = [&] {
      // The release storage records now is the one a rollback goes back to.
      if (plan.keepReplaced) ReleaseBackup(files).Begin(base, m_localResDict, plan.files);
      done = ReleaseSwitch(files).Switch(plan);
    };
    if (context.files.SafeFromAnyThread())
      co_await platform::RunOffMainThread(work);
    else
      work();
    pack.isChange = false;
    switched_ = true;
    for (const std::string& why : done.skipped) platform::LogWarning(why);
    LogInfo("switched to version " + done.version + ": " + std::to_string(done.moved) +
            " file(s) moved into place");
  } catch (const std::exception& e) {
    LogError(e.what());
    // A switch under way is completed before the game reads anything, if the disk lets it;
    // otherwise the next launch tries again before it reads content.
    CompleteInterruptedSwitch();
  }
  staged_.clear();
  observer_.FinishStep(LoadDllStep::FilesDown);
}

bool UpdatePass::CompleteInterruptedSwitch() {
  if (!UpdatePath) return true;
  try {
    ReleaseSwitch release(Storage());
    if (!release.Pending()) return true;
    ReleaseSwitch::Completed done = release.Complete();
    release.RemoveLeftovers();
    for (const std::string& why : done.skipped) platform::LogWarning(why);
    platform::LogWarning("the switch to version " + done.version +
                         " was cut short; completed now: " + std::to_string(done.moved) +
                         " file(s) moved into place");
    return true;
  } catch (const std::exception& e) {
    LogError(std::string("the switch to a new release cannot be completed: ") + e.what());
    return false;
  }
}

platform::Task<void> UpdatePass::GatherBundles() {
  B_PhpApi::ReportStep(ReportStepEnum::HotfixDLLVersionComparisonComplete);
  observer_.EnterStep(LoadDllStep::LoadAsb);
  BundleGathering bundles(Roots(), releaseKeys_, preparer_);
  co_await bundles.Gather(s_assetDatas, s_refusedBundles);
}

}  // namespace hotlaunch::update
