// The asset update pass: version check, manifests, comparison, the file loop, the commit,
// the bundles.
#include "hotlaunch/update/update_pass.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <limits>
#include <set>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/platform/task_slots.h"
#include "hotlaunch/platform/worker_thread.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/qv_download_handler.h"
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
std::string TempListLine(std::string_view path, std::string_view md5) {
  return "{'" + std::string(path) + "','" + std::string(md5) + "','1'}\n";
}

// One name for every path that names the same file in storage: "a/./b" and "a//b" are
// "a/b", and letter cases are one, since storage may not tell them apart.
std::string SameFileKey(std::string_view path) {
  std::string key;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      for (char c : part) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    start = slash + 1;
  }
  return key;
}

// After this many bytes have landed the disk is flushed in the background.
constexpr int64_t kBackgroundFlushBytes = 8 << 20;

// Bundles below this size are read and prepared right away: a thread and the frame it
// costs pay off only for large ones.
constexpr int64_t kOffThreadBundleBytes = 1 << 20;

// The launcher configuration, or its defaults when there is none.
const server::URLConfig& Config() {
  static const server::URLConfig defaults;
  return server::B_PhpManager::config ? *server::B_PhpManager::config : defaults;
}

// The first line of "ver.txt", or nothing.
std::optional<std::string> RecordedVersion(StateFiles& storage) {
  std::optional<std::string> text = storage.Read(UpdatePass::kLocalVerName);
  if (!text || text->empty()) return std::nullopt;
  return text->substr(0, text->find_first_of("\r\n"));
}
}  // namespace

void UpdatePass::SetUpdateLocations(std::string updateServer, std::string updatePath) {
  UpdateServer = std::move(updateServer);
  UpdatePath = std::move(updatePath);
}

StateFiles UpdatePass::Storage() const {
  return StateFiles(platform::Engine::Current().GetFileSystem(), UpdatePath.value_or(""));
}

bool UpdatePass::IsStoragePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path)
    // Backslashes, drive or scheme prefixes ("C:", "http:") and control bytes never name
    // a plain file below the storage directory.
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view UpdatePass::ReservedNameReason(std::string_view path) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  auto endsWith = [](std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  // Storage may not tell letter cases apart (external storage on a phone), so "Ver.txt"
  // would be "ver.txt".
  const std::string name = lower(path);
  // "./ver.txt" and ".//ver.txt" name the same file as "ver.txt": the first folder is the
  // first part that is neither "." nor empty.
  std::string_view rest = name;
  while (rest.substr(0, 2) == "./" || rest.substr(0, 1) == "/")
    rest.remove_prefix(rest.front() == '/' ? 1 : 2);
  const std::string_view first = rest.substr(0, rest.find('/'));
  for (std::string_view reserved : {kServerListName, kLocalListName, kTempListName, kServerVerName,
                                    kLocalVerName, std::string_view("updatever.version"),
                                    ReleaseStatement::kServerName, ReleaseStatement::kLocalName})
    if (first == reserved) return "the launcher keeps a file of this name in its storage";
  if (first == ReleaseBackup::kFolder)
    return "the launcher keeps the files of the previous release under this name";
  if (first == ReleaseSwitch::kFolder)
    return "the launcher stages the files of a new release under this name";
  // The settings database and the journal beside it.
  if (first.rfind("settings.sqlite", 0) == 0)
    return "the launcher keeps a file of this name in its storage";
  if (first.rfind("dllfiles.txt_", 0) == 0) return "the web-build file lists use this name";
  for (size_t start = 0; start <= name.size();) {
    size_t slash = std::min(name.find('/', start), name.size());
    std::string_view part = std::string_view(name).substr(start, slash - start);
    for (std::string_view suffix : {".temp", ".writing", ".publishing"})
      if (endsWith(part, suffix))
        return "the launcher and publish use this suffix for files being written";
    start = slash + 1;
  }
  return {};
}

std::optional<std::string> UpdatePass::LinkOnTheWay(std::string_view namePath) const {
  return Storage().LinkOnTheWay(namePath);
}

std::string UpdatePass::GetWebRequestPath(const std::string& asset) {
  return SourceOf(asset).address;
}

UpdatePass::BundleSource UpdatePass::SourceOf(const std::string& asset) {
  platform::Engine& engine = platform::Engine::Current();
  std::string stored = UpdatePath.value_or("") + asset;
  std::string address = engine.GetFileSystem().FileExists(stored)
                            ? stored
                            : engine.Application().streamingAssetsPath + "/" + asset;
  if (address.find("://") != std::string::npos) return {address, std::nullopt};
  // Escaped, so that a "#" or "%" in the storage path stays part of the path.
  return {platform::FileUrl(address), address};
}

platform::Task<void> UpdatePass::DownLoadAssets(std::function<void()> onDownloadComplete,
                                                std::function<void()> onExcptionFunc) {
  PackWairDownList& pack = *m_packWairDownList[0];
  bool isDllChange = false, succeeded = false;
  int32_t count = 0;
  try {
    // A switch a crash cut short is completed before anything reads content; while it
    // cannot be, nothing is staged over the files it still has to move.
    if (!CompleteInterruptedSwitch()) throw std::runtime_error("the update waits for the switch");
    isDllChange = co_await CheckVersion(pack);
    if (isDllChange && co_await AcceptStatement(pack) && co_await LoadManifests(pack)) {
      co_await CompareManifests(pack);
      const int32_t fetched = co_await FetchFiles(pack);  // -1: nothing could be recorded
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
  } else {
    if (succeeded) {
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
  }
  co_await GatherBundles();
  onDownloadComplete();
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
  bool manifestRead = false;
  co_await DownloadFile(*UpdateServer, std::string(kServerListName), [&](int32_t received) {
    B_PhpApi::ReportStep(ReportStepEnum::GetHotfixDLLManifestSuccess);
    observer_.FinishStep(LoadDllStep::ListDown);
    if (received <= 0) {
      LogInfo("File not exist : " + *UpdatePath + std::string(kServerListName));
      return;
    }
    auto started = std::chrono::steady_clock::now();
    manifestRead = LoadServerResourceMap(pack.md5);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    LogInfo("LoadServerResourceMap " + *UpdatePath + std::string(kServerListName) +
            "  耗时:" + platform::Format("{0}", ms) + "ms ");
  });
  patches_.reset();
  if (manifestRead && Config().patches) co_await LoadPatchIndex();
  co_return manifestRead;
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
  patches_ = PatchIndex::Parse(request.text());
  LogInfo("patch index: " + std::to_string(patches_->size()) + " patch(es) offered");
}

Expected UpdatePass::ExpectedOf(const ResInfo& entry) const {
  Expected expected{entry.md5.str(), std::nullopt};
  if (std::optional<SignedFile> signedEntry = SignedEntry(entry.md5Path))
    expected.signedAs = signedEntry;
  return expected;
}

platform::Task<void> UpdatePass::CompareManifests(PackWairDownList& pack) {
  // Files read back to check what an interrupted pass left; a frame goes by now and then,
  // so the loading screen lives on while many large files are read.
  constexpr int64_t kReadPerFrame = 64 << 20;
  int64_t read = 0;
  // In server order.
  for (const auto& [path, entry] : m_gameResDict) {
    if (read >= kReadPerFrame) {
      read = 0;
      co_await platform::NextFrame{};
    }
    if (!IsStoragePath(path)) {
      platform::LogWarning("manifest path outside the storage directory, skipped: " + path);
      continue;
    }
    if (std::string_view why = ReservedNameReason(path); !why.empty()) {
      platform::LogWarning("manifest entry " + path + " skipped: " + std::string(why));
      continue;
    }
    // The temporary list records what an unfinished pass staged; it was not synced line by
    // line, so a staged file is taken only when its bytes match. A "-" line (older
    // launchers wrote them) marks a file that may have been replaced in place: the local
    // manifest no longer vouches for it.
    const ResInfo* fetched = m_tempResDict.Find(path);
    if (fetched && fetched->md5 == entry.md5) {
      const std::string staged = Storage().PathOf(ReleaseSwitch::StagedPathOf(path));
      read += std::max<int64_t>(platform::Engine::Current().GetFileSystem().FileLength(staged), 0);
      if (Verify(platform::Engine::Current().GetFileSystem(), staged, ExpectedOf(entry)).empty()) {
        staged_.insert(entry.md5Path.str());
        continue;
      }
      platform::LogWarning("recorded as fetched but not on disk, fetched again: " + path);
    } else if (const ResInfo* local = m_localResDict.Find(path);
               local && local->md5 == entry.md5 && !(fetched && fetched->md5 == kReplacingMark)) {
      continue;
    }
    pack.list.push_back(entry);
    pack.fileSize += entry.size;
  }
}

// What the workers of one file loop share.
struct UpdatePass::FetchRun {
  const PackWairDownList& pack;
  const std::string downloadServer;
  platform::WritableFile& tempList;
  int32_t count = 0;
  int32_t next = 0;  // the next wait-list entry to start
  int failedInARow = 0;
  bool stopped = false;     // no further file starts
  bool listFailed = false;  // a line could not be written: the pass cannot succeed
  // The files in flight, as SameFileKey names them.
  std::set<std::string> filesInFlight{};
  // The transfers in flight (the setting's number); with a lander there are twice as many
  // workers, so that a file lands while the next transfer goes on.
  std::unique_ptr<platform::TaskSlots> transfers{};
  // Where small files are written, when the file system takes calls from any thread.
  std::unique_ptr<platform::WorkerThread> lander{};
  // Lines of files that landed since the last flush: one write a frame, not one a file.
  std::string pendingLines{};
  // The disk is flushed in the background while files land, so that the commit's flush
  // finds little left to write: the transfer and the disk's writing overlap.
  int64_t landedSinceFlush = 0;
  std::unique_ptr<platform::OffMainThread> backgroundFlush{};

  void Landed(int64_t bytes, StateFiles storage) {
    landedSinceFlush += bytes;
    if (landedSinceFlush < kBackgroundFlushBytes) return;
    if (backgroundFlush && !backgroundFlush->Done()) return;
    if (backgroundFlush) FinishBackgroundFlush();
    landedSinceFlush = 0;
    backgroundFlush =
        std::make_unique<platform::OffMainThread>([storage]() mutable { storage.SyncDisk(); });
  }
  void FinishBackgroundFlush() {
    try {
      backgroundFlush->Finish();
    } catch (const std::exception& e) {
      // The commit's own flush says whether the disk took everything.
      platform::LogWarning(e.what());
    }
    backgroundFlush.reset();
  }

  void Flush() {
    if (pendingLines.empty() || listFailed) return;
    try {
      tempList.Write(pendingLines);
    } catch (const std::exception& e) {
      // The files stay marked as being replaced, so the next pass fetches them again.
      LogError(e.what());
      listFailed = true;
      stopped = true;
    }
    pendingLines.clear();
  }
};

platform::Task<int32_t> UpdatePass::FetchFiles(PackWairDownList& pack) {
  observer_.EnterStep(LoadDllStep::FilesDown);
  const std::string downloadServer = *UpdateServer;
  int32_t count = static_cast<int32_t>(pack.list.size());
  m_downDownCount = 0;  // files completed in this pass
  m_wairDownCount = 0;
  LogInfo("downloadServer : " + downloadServer + " Total:" + std::to_string(count));
  readyFolders_.clear();
  if (count == 0) co_return 0;
  if (!co_await EnsureDiskSpace(pack)) co_return -1;  // nothing fetched
  std::unique_ptr<platform::WritableFile> tempList;
  try {
    Storage().files().CreateFolders(Storage().PathOf(ReleaseSwitch::kFilesFolder));
    tempList = Storage().Append(kTempListName);
  } catch (const std::exception& e) {
    LogError(e.what());
    co_return -1;  // nothing can be recorded: the pass cannot succeed
  }

  progress_ = FilesProgress();
  progress_.filesTotal = count;
  progress_.fetching = count > 0;
  for (const ResInfo& entry : pack.list) progress_.bytesTotal += entry.size;

  FetchRun run{.pack = pack, .downloadServer = downloadServer, .tempList = *tempList};
  run.count = count;
  const int inFlight =
      std::min<int>(std::clamp(DownloadsInFlight, 1, kMaxDownloadsInFlight), count);
  run.transfers = std::make_unique<platform::TaskSlots>(inFlight);
  if (platform::Engine::Current().GetFileSystem().SafeFromAnyThread())
    run.lander = std::make_unique<platform::WorkerThread>();
  const int workers = run.lander ? std::min(2 * inFlight, count) : inFlight;
  std::vector<platform::Task<void>> tasks;
  for (int w = 0; w < workers; ++w) tasks.push_back(FetchWorker(run));
  {
    // Ended with the last worker, not a frame later.
    platform::Alongside<void> flusher(FlushTempListEachFrame(run));
    co_await platform::WhenAll(std::move(tasks));
  }
  run.Flush();
  progress_.fetching = false;  // every file has landed or been given up
  if (run.backgroundFlush) {
    while (!run.backgroundFlush->Done()) co_await platform::NextFrame{};
    run.FinishBackgroundFlush();
  }
  try {
    tempList->Close();
  } catch (const std::exception& e) {
    LogError(e.what());
    co_return -1;
  }
  co_return run.listFailed ? -1 : count;
}

// A transfer slot, held through a file's attempts (and their pauses) until its bytes are
// in: one in flight means one after the other, as without the slots.
struct UpdatePass::TransferSlot {
  platform::TaskSlots& slots;
  bool held = false;
  platform::Task<void> Take() {
    if (held) co_return;
    co_await slots.Take();
    held = true;
  }
  void Give() {
    if (std::exchange(held, false)) slots.Give();
  }
  // Gone without a Give only when its worker is destroyed (the pass torn down): the tasks
  // waiting for the slot go too, and one woken now would run in the middle of that.
  ~TransferSlot() = default;
};

platform::Task<void> UpdatePass::FetchWorker(FetchRun& run) {
  TransferSlot slot{*run.transfers};
  try {
    co_await FetchUntilNoneIsLeft(run, slot);
  } catch (...) {
    slot.Give();  // the other workers go on
    throw;
  }
  // The workers still waiting for it find nothing left, or the run stopped, and end.
  slot.Give();
}

platform::Task<void> UpdatePass::FetchUntilNoneIsLeft(FetchRun& run, TransferSlot& slot) {
  while (!run.stopped && run.next < run.count) {
    // The slot first, then the next entry: requests start in manifest order, and none
    // starts once the run stopped.
    co_await slot.Take();
    if (run.stopped || run.next >= run.count) break;
    const int32_t i = run.next++;
    m_wairDownCount = run.count - i - 1;
    const ResInfo& entry = run.pack.list[static_cast<size_t>(i)];
    // Another line naming the same file is in flight: both would write one temporary file.
    const std::string file = SameFileKey(entry.md5Path);
    while (run.filesInFlight.count(file)) {
      // That one may need a transfer again (a new attempt after its landing failed): this
      // one waits without holding one.
      slot.Give();
      co_await platform::NextFrame{};
    }
    run.filesInFlight.insert(file);  // before the wait for a transfer: no other line takes it
    co_await slot.Take();
    FetchOutcome outcome = co_await FetchFile(entry, run, slot);
    run.filesInFlight.erase(file);
    run.failedInARow = outcome == FetchOutcome::Failed ? run.failedInARow + 1 : 0;
    if (run.failedInARow >= kMaxFailedFilesInARow && run.next < run.count && !run.stopped) {
      run.stopped = true;
      LogError("the content host failed " + std::to_string(run.failedInARow) +
               " files in a row; the pass stops, " + std::to_string(run.count - run.next) +
               " file(s) not tried");
    }
  }
}

platform::Task<void> UpdatePass::FlushTempListEachFrame(FetchRun& run) {
  for (;;) {
    co_await platform::NextFrame{};
    run.Flush();
  }
}

platform::Task<bool> UpdatePass::EnsureDiskSpace(const PackWairDownList& pack) {
  // The new release's files are staged beside the release in place until the switch, which
  // moves (never copies) both the new files and the kept old ones: the peak is the bytes to
  // fetch on top of what storage holds.
  int64_t fetched = 0;
  for (const ResInfo& entry : pack.list) fetched += std::max<int32_t>(entry.size, 0);
  const int64_t needed = fetched + fetched / 10 + kFreeSpaceMarginBytes;
  sdk::B_SDKManager& sdk = sdk::B_SDKManager::Instance();
  const std::string storagePath = UpdatePath.value_or("");
  platform::FileSystem& files = platform::Engine::Current().GetFileSystem();
  // The SDK's figure where it has one; the plain Android bridge answers 0 and the desktop
  // the largest number, and then the file system's figure counts.
  bool sdkTells = false;
  auto freeNow = [&]() -> std::optional<int64_t> {
    if (sdk.sdkApi()) {
      const int64_t answered = sdk.GetFreeDiskSpace(storagePath);
      sdkTells = answered > 0 && answered != std::numeric_limits<int64_t>::max();
      if (sdkTells) return answered;
    }
    return files.FreeSpace(storagePath);
  };
  std::optional<int64_t> free = freeNow();
  // Nothing can tell: the files' own writes fail cleanly when the disk is full.
  if (!free || *free >= needed) co_return true;
  // Only an SDK that measures storage is asked to clean it: one that cannot tell the free
  // space (the plain Android bridge) would not answer, and the launch would wait for it.
  platform::LogWarning("not enough free space for the update: " + std::to_string(needed) +
                       " bytes needed (" + std::to_string(fetched) + " to fetch, and a margin), " +
                       std::to_string(*free) + " free; nothing is fetched" +
                       (sdkTells ? ", the storage cleaning is opened" : " in this launch"));
  if (!sdkTells) co_return false;
  auto answered = std::make_shared<bool>(false);
  sdk.GoToCleanDisk([answered] { *answered = true; });
  constexpr double kPoll = 0.1;
  for (double waited = 0; !*answered && waited < kCleanDiskWaitSeconds; waited += kPoll)
    co_await platform::WaitForSecondsRealtime{kPoll};
  if (!*answered) {
    LogError("the storage cleaning did not answer in " +
             std::to_string(static_cast<int>(kCleanDiskWaitSeconds)) +
             " s; nothing is fetched in this launch");
    co_return false;
  }
  free = freeNow();
  if (free && *free < needed) {
    LogError("still not enough free space after the storage cleaning: " + std::to_string(needed) +
             " bytes needed, " + std::to_string(*free) +
             " free; nothing is fetched in this launch");
    co_return false;
  }
  LogInfo("free space after the storage cleaning: " +
          (free ? std::to_string(*free) + " bytes" : std::string("not known")) +
          "; the update goes on");
  co_return true;
}

const PatchInfo* UpdatePass::PatchFor(const ResInfo& entry) {
  if (!patches_ || entry.size <= 0) return nullptr;
  // What storage holds at the final path: the release "ver.txt" records, whose manifest is
  // the local one (a pass never writes there, a "-" line aside: an older launcher may have).
  const ResInfo* touched = m_tempResDict.Find(entry.md5Path);
  if (touched && touched->md5 == kReplacingMark) return nullptr;
  const ResInfo* held = m_localResDict.Find(entry.md5Path);
  if (!held) return nullptr;
  if (platform::Engine::Current().GetFileSystem().FileLength(*UpdatePath + entry.md5Path) <= 0)
    return nullptr;  // the package holds it, or nothing does
  return patches_->Find(entry.md5Path, held->md5, entry.md5);
}

platform::Task<bool> UpdatePass::FetchPatch(const ResInfo& entry, const PatchInfo& patch,
                                            FetchRun& run) {
  const std::string& downloadServer = run.downloadServer;
  platform::FileSystem& files = platform::Engine::Current().GetFileSystem();
  const std::string namePath = entry.md5Path.str();
  const std::string finalPath = *UpdatePath + namePath;
  const std::string stagedPath = Storage().PathOf(ReleaseSwitch::StagedPathOf(namePath));
  const std::string tempPath = stagedPath + ".temp";
  const std::string address = downloadServer +
                              platform::EscapeUrlPath(PatchFileName(namePath, patch.oldMd5)) +
                              "?v=" + patch.md5;
  std::string failure;
  int64_t received = 0;
  try {
    files.DeleteFile(tempPath);
    std::unique_ptr<platform::ReadMapping> reference = files.MapForReading(finalPath);
    if (!reference) throw std::runtime_error(finalPath + " is gone");
    std::unique_ptr<platform::WriteMapping> output =
        files.MapNewFile(tempPath, static_cast<size_t>(entry.size));
    {
      PatchDownloadHandler handler(patch, reference->bytes(), *output);
      platform::HttpRequest request(address);
      request.SetDownloadHandler(&handler);
      co_await request.Send();
      received = handler.received();
      failure = handler.Failure();
      if (request.result() != platform::HttpResult::Success)
        failure = request.error() + (failure.empty() ? "" : " (" + failure + ")");
    }
    output->Finish();
    reference.reset();  // the old file may now be moved
    if (failure.empty() && patchedFileCheck && !patchedFileCheck(entry, tempPath))
      failure = "the patched file does not match the signed release";
    if (failure.empty()) files.MoveFile(tempPath, stagedPath);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    platform::LogWarning("patch " + address + " not used: " + failure +
                         "; the whole file is fetched");
    try {
      files.DeleteFile(tempPath);
    } catch (const std::exception& e) {
      LogError(e.what());
    }
    co_return false;
  }
  // The line goes out with the others of this frame; lost in a crash, the next pass
  // fetches the file again.
  run.pendingLines += TempListLine(namePath, entry.md5);
  staged_.insert(namePath);
  run.Landed(entry.size, Storage());
  ++m_downDownCount;
  LogInfo("File " + namePath + " DownSize : " + std::to_string(entry.size) + " (patched from " +
          patch.oldMd5 + " with " + std::to_string(received) + " bytes)");
  co_return true;
}

std::optional<std::string> UpdatePass::PrepareFolder(std::string_view namePath) {
  const size_t slash = namePath.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;  // the storage root itself
  std::string folder(namePath.substr(0, slash));
  if (readyFolders_.count(folder)) return std::nullopt;
  if (std::optional<std::string> link = LinkOnTheWay(namePath)) return link;
  platform::Engine::Current().GetFileSystem().CreateFolders(*UpdatePath + folder);
  // The folder and every one above it are ready now.
  for (size_t cut = folder.size(); cut != std::string::npos && cut > 0;
       cut = folder.rfind('/', cut - 1))
    readyFolders_.insert(folder.substr(0, cut));
  return std::nullopt;
}

platform::Task<UpdatePass::FetchOutcome> UpdatePass::FetchFile(const ResInfo& entry, FetchRun& run,
                                                               TransferSlot& slot) {
  const std::string namePath = entry.md5Path.str();
  // The name escaped: "#", "?" or "%" in it would otherwise change what the address means.
  const std::string path =
      run.downloadServer + platform::EscapeUrlPath(namePath) + "?v=" + entry.md5;
  // The file waits in the staging folder until the switch to its release.
  const std::string stagedName = ReleaseSwitch::StagedPathOf(namePath);
  const std::string stagedPath = Storage().PathOf(stagedName);
  // With signing on, the file must also have the SHA-256 and size its statement gives.
  const std::optional<SignedFile> signedEntry = SignedEntry(namePath);
  if (signedEntry && (signedEntry->sha256.empty() || signedEntry->size != entry.size)) {
    LogError(std::string(kRefusal) + namePath +
             (signedEntry->sha256.empty()
                  ? std::string(" is not in the release statement")
                  : " is listed with " + std::to_string(entry.size) +
                        " bytes, its release statement says " + std::to_string(signedEntry->size)) +
             "; not fetched");
    co_return FetchOutcome::Refused;
  }
  // The latest file started; with several in flight the bytes count those of all of them.
  progress_.current = namePath;
  // Its folders are made (and checked for links) once a pass: the check then holds for
  // every file below them. Folders that cannot be made fail the attempts below, which say so.
  // The final path is checked too: the switch moves the file there.
  std::optional<std::string> link = LinkOnTheWay(namePath);
  try {
    if (!link) link = PrepareFolder(stagedName);
  } catch (const std::exception&) {
  }
  if (link) {
    LogError("File Download Error : " + path + ": " + *link +
             " is a symbolic link; nothing is written through it");
    co_return FetchOutcome::Refused;
  }
  // Small files land on the lander's thread while the next transfer goes on.
  const bool landsElsewhere = run.lander && entry.size > 0 && entry.size <= kLandElsewhereBytes;
  if (const PatchInfo* patch = PatchFor(entry))
    if (co_await FetchPatch(entry, *patch, run)) {
      ++progress_.filesDone;
      progress_.bytesDone += entry.size;
      co_return FetchOutcome::Landed;
    }
  for (int attempts = 1;; ++attempts) {
    bool advanced = false;
    int64_t received = 0;  // by this attempt, counted into the progress as it comes
    co_await slot.Take();  // given back when the last attempt's bytes were in
    const auto recordLanded = [&](int32_t got) {
      // The line goes out with the others of this frame. Lost in a crash, it only makes
      // the next pass fetch the file again: its mark says it was being replaced.
      run.pendingLines += TempListLine(namePath, entry.md5);
      staged_.insert(namePath);
      run.Landed(got, Storage());
      ++m_downDownCount;
      advanced = true;
      LogInfo("File " + namePath + " DownSize : " + std::to_string(got));
    };
    try {
      // Made once a pass; made again here only when that failed.
      if (std::optional<std::string> linked = PrepareFolder(stagedName)) {
        LogError("File Download Error : " + path + ": " + *linked +
                 " is a symbolic link; nothing is written through it");
        co_return FetchOutcome::Refused;
      }
      // Every attempt starts from the first byte: the handler empties a leftover.
      QVDownloadHandler handler(
          stagedPath, entry.md5.str(), entry.size,
          signedEntry ? std::optional<std::string>(signedEntry->sha256) : std::nullopt,
          landsElsewhere ? QVDownloadHandler::Start::InMemory : QVDownloadHandler::Start::Fresh);
      handler.OnProgress = [this, &received](float piece, float) {
        received += static_cast<int64_t>(piece);
        progress_.bytesDone += static_cast<int64_t>(piece);
      };
      int32_t checked = 0;  // InMemory: the size of the checked bytes, not yet landed
      handler.OnFinish = [&](int32_t got) {
        if (got <= 0) {
          LogError("File Miss : " + path);
          return;
        }
        if (landsElsewhere)
          checked = got;
        else
          recordLanded(got);
      };
      platform::HttpRequest request(path);
      request.SetDownloadHandler(&handler);
      co_await request.Send();
      if (request.result() != platform::HttpResult::Success) {
        LogError("File Download Error : " + path);
      } else if (checked > 0) {
        slot.Give();  // the next transfer starts while this file lands
        co_await run.lander->Run([&handler] { handler.Land(); });
        LogInfo("Copy " + handler.tempFilePath() + " to " + handler.savePath() + " ");
        recordLanded(checked);
      }
      if (!advanced) handler.ErrorDispose();
    } catch (const std::exception& e) {
      LogError("File Download Error : " + path + ": " + e.what());
    }
    if (advanced) {
      ++progress_.filesDone;
      progress_.bytesDone += entry.size - received;  // the manifest's size counts
      co_return FetchOutcome::Landed;
    }
    progress_.bytesDone -= received;
    if (attempts >= kMaxFileAttempts) {
      LogError("File given up after " + std::to_string(attempts) + " attempts: " + path);
      co_return FetchOutcome::Failed;
    }
    co_await platform::WaitForSecondsRealtime{kRetryPauseSeconds * attempts};
  }
}

platform::Task<void> UpdatePass::Commit(PackWairDownList& pack) {
  // The manifest and statement join the staged files; the switch makes them durable and
  // writes its journal, and from there on it completes, in this launch or the next.
  pack.list.clear();
  pack.fileSize = 0;
  m_wairDownCount = 0;
  m_downDownCount = 0;
  try {
    StateFiles storage = Storage();
    ReleaseSwitch::Plan plan{
        .version = pack.md5, .keepReplaced = Config().rollbackAfterFailedStarts > 0, .files = {}};
    std::unordered_set<std::string> named;  // one line a file, however the lines write it
    for (const auto& [path, entry] : m_gameResDict)
      if (staged_.count(std::string(path)) && named.insert(SameFileKey(path)).second)
        plan.files.emplace_back(path);
    storage.files().CreateFolders(storage.PathOf(ReleaseSwitch::kFolder));
    if (storage.Exists(kServerListName))
      storage.Promote(kServerListName, ReleaseSwitch::kManifestName);
    if (statement_ && storage.Exists(ReleaseStatement::kServerName))
      storage.Promote(ReleaseStatement::kServerName, ReleaseSwitch::kStatementName);
    const std::optional<std::string> base = RecordedVersion(storage);
    LogInfo("Write Ver.txt: " + storage.PathOf(kLocalVerName));
    ReleaseSwitch::Completed done;
    // The flushes take as long as the disk needs, and the moves as long as the files are
    // many: frames go on meanwhile where the file system allows it.
    auto work = [&] {
      // The release storage records now is the one a rollback goes back to.
      if (plan.keepReplaced) ReleaseBackup(storage).Begin(base, m_localResDict, plan.files);
      done = ReleaseSwitch(storage).Switch(plan);
    };
    if (storage.files().SafeFromAnyThread())
      co_await platform::RunOffMainThread(work);
    else
      work();
    pack.isChange = false;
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
    StateFiles storage = Storage();
    ReleaseSwitch release(storage);
    if (!release.Pending()) return true;
    ReleaseSwitch::Completed done = release.Complete();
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
  s_refusedBundles.clear();
  // With signing on, what runs must be what the recorded release signed.
  std::string noStatement;
  std::optional<ReleaseStatement> recorded;
  if (releaseKeys_.Enabled()) recorded = RecordedStatement(noStatement);
  const bool checked = releaseKeys_.Enabled();
  platform::FileSystem& files = platform::Engine::Current().GetFileSystem();
  for (const char* word : {"aot", "hotfix", "xhotfix/base"}) {
    const std::string name = std::string(word) + ".unity3d";
    const bool fromStorage = files.FileExists(UpdatePath.value_or("") + name);
    const BundleSource source = SourceOf(name);
    LogInfo("dll ab load:" + source.address);
    // Read with one allocation of its size and moved into place, never copied; a large one
    // is read and prepared (decrypted) while the loading screen goes on. With signing on,
    // the stored bytes are checked first and prepared after.
    std::optional<std::string> bytes;
    BundlePreparer::Form prepared;
    std::string error;
    bool large = false;
    auto prepare = [&] {
      if (preparer_) prepared = preparer_->Prepare(name, *bytes);
    };
    if (source.localPath) {
      large = files.FileLength(*source.localPath) >= kOffThreadBundleBytes;
      auto read = [&, path = *source.localPath] {
        try {
          bytes = files.ReadFile(path);
          if (!bytes) error = "Couldn't open file " + path;  // as a file:// request says it
          if (bytes && !checked) prepare();
        } catch (const std::exception& e) {
          bytes.reset();
          error = e.what();
        }
      };
      if (large)
        co_await platform::RunOffMainThread(read);
      else
        read();
    } else {
      platform::HttpRequest request(source.address, platform::HttpRequest::Origin::LocalRead);
      co_await request.Send();
      if (request.result() == platform::HttpResult::Success) {
        bytes = request.TakeText();
        if (!checked) prepare();
      } else {
        error = request.error();
      }
    }
    std::optional<BundlePreparer::Form> form;
    if (!bytes) {
      LogInfo(error);
    } else if (!checked || BundleMayRun(name, *bytes, fromStorage, recorded, noStatement)) {
      if (checked) {
        if (large)
          co_await platform::RunOffMainThread(prepare);
        else
          prepare();
      }
      s_assetDatas[name] = std::move(*bytes);
      form = prepared;
    }
    if (preparer_) preparer_->Gathered(name, form);
  }
}

}  // namespace hotlaunch::update
