#include "hotlaunch/update/file_loop.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/platform/task_slots.h"
#include "hotlaunch/platform/worker_thread.h"
#include "hotlaunch/update/frame_share.h"
#include "hotlaunch/update/qv_download_handler.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/storage_paths.h"

namespace hotlaunch::update {

using platform::LogError;
using platform::LogInfo;

namespace {
// After this many bytes have landed the disk is flushed in the background.
constexpr int64_t kBackgroundFlushBytes = 8 << 20;
// Planning the pieces of 10,000 files takes 15 to 20 ms: a list that long is planned while
// frames go on.
constexpr size_t kOffFramePlanEntries = 1000;

}  // namespace

std::string TempListLine(std::string_view path, std::string_view md5) {
  return "{'" + std::string(path) + "','" + std::string(md5) + "','1'}\n";
}

// What the workers of one run share.
struct FileLoop::Shared {
  Shared(const std::vector<ResInfo>& waitList, StateFiles stateFiles, int inFlight)
      : list(waitList), storage(std::move(stateFiles)), transfers(inFlight) {}

  const std::vector<ResInfo>& list;
  StateFiles storage;
  std::unique_ptr<platform::WritableFile> tempList;
  int32_t next = 0;  // the next wait-list entry to start
  int failedInARow = 0;
  bool stopped = false;     // no further file starts
  bool listFailed = false;  // a line could not be written: the pass cannot succeed
  // The transfers in flight (the setting's number); with a lander there are twice as many
  // workers, so that a file lands while the next transfer goes on.
  platform::TaskSlots transfers;
  // One file at a time under each name (as SameFileKey has it): two lines naming one file
  // would write one staged file.
  std::map<std::string, std::unique_ptr<platform::TaskSlots>> sameFile;
  // Where files land, when the file system takes calls from any thread.
  std::unique_ptr<platform::WorkerThread> lander;
  // Lines of files that landed since the last flush: one write a frame, not one a file.
  std::string pendingLines;
  // The disk is flushed in the background while files land, so that the transfer and the
  // disk's writing overlap.
  int64_t landedSinceFlush = 0;
  std::unique_ptr<platform::OffMainThread> backgroundFlush;
  // The runs of the wait list that packs hold, fetched a piece at a time, and the files
  // pieces handed back, which are fetched alone before the next entry of the list.
  PackPieces pieces;
  std::deque<int32_t> alone;
  int piecesUnderWay = 0;
  bool packsOff = false;  // the host does not serve ranges: no further piece
  // Workers with nothing to take wait here while a piece may still hand files back.
  platform::TaskSlots news{0};
  int idle = 0;

  // Files not started yet.
  int32_t Waiting() const {
    return static_cast<int32_t>(list.size()) - next + static_cast<int32_t>(alone.size());
  }
  void WakeIdle() {
    for (int n = std::exchange(idle, 0); n > 0; --n) news.Give();
  }

  platform::TaskSlots& SameFile(const std::string& key) {
    std::unique_ptr<platform::TaskSlots>& gate = sameFile[key];
    if (!gate) gate = std::make_unique<platform::TaskSlots>(1);
    return *gate;
  }
  // Gives the name back; a gate nobody holds or waits for goes (one a file would add up to
  // megabytes on a large wait list).
  void GiveSameFile(const std::string& key) {
    auto it = sameFile.find(key);
    it->second->Give();
    if (it->second->Available()) sameFile.erase(it);
  }
  void Landed(int64_t bytes) {
    landedSinceFlush += bytes;
    if (landedSinceFlush < kBackgroundFlushBytes) return;
    if (backgroundFlush && !backgroundFlush->Done()) return;
    if (backgroundFlush) FinishBackgroundFlush();
    landedSinceFlush = 0;
    backgroundFlush =
        std::make_unique<platform::OffMainThread>([copy = storage]() mutable { copy.SyncDisk(); });
  }
  void FinishBackgroundFlush() {
    try {
      backgroundFlush->Finish();
    } catch (const std::exception& e) {
      // The switch's own flush says whether the disk took everything.
      platform::LogWarning(e.what());
    }
    backgroundFlush.reset();
  }
  void Flush() {
    if (pendingLines.empty() || listFailed) return;
    try {
      tempList->Write(pendingLines);
    } catch (const std::exception& e) {
      // The files are staged but not recorded: the next pass fetches them again.
      LogError(e.what());
      listFailed = true;
      stopped = true;
    }
    pendingLines.clear();
  }
};

// A transfer slot, held through a file's attempts (and their pauses) until its bytes are
// in: one in flight means one after the other.
class FileLoop::Transfer {
 public:
  explicit Transfer(platform::TaskSlots& slots) : slots_(slots) {}
  platform::Task<void> Take() {
    if (held_) co_return;
    co_await slots_.Take();
    held_ = true;
  }
  void Give() {
    if (std::exchange(held_, false)) slots_.Give();
  }
  // Gone without a Give only when its worker is destroyed (the pass torn down): the tasks
  // waiting for the slot go too, and one woken now would run in the middle of that.
  ~Transfer() = default;

 private:
  platform::TaskSlots& slots_;
  bool held_ = false;
};

// One attempt at one file: its handler, and what it has added to the progress.
struct FileLoop::Attempt {
  FilesProgress& progress;
  bool inMemory = false;
  std::optional<QVDownloadHandler> handler = std::nullopt;
  int64_t received = 0;  // counted into the progress as it came
  int32_t checked = 0;   // the size of the complete, checked file; 0 until then

  void Piece(int64_t bytes) {
    received += bytes;
    progress.bytesDone += bytes;
  }
  // The file landed: the manifest's size counts, whatever came.
  void Settle(int64_t size) { progress.bytesDone += size - std::exchange(received, 0); }
  // It did not: what it added goes, and so does what it wrote.
  void Abandon() {
    progress.bytesDone -= std::exchange(received, 0);
    if (handler) handler->ErrorDispose();
  }
};

FileLoop::FileLoop(const UpdateContext& context, const WaitList& plan, FilesProgress& progress,
                   Counters counters, std::unordered_set<std::string>& staged)
    : context_(context), plan_(plan), progress_(progress), counters_(counters), staged_(staged) {}

FileLoop::~FileLoop() = default;

platform::Task<int32_t> FileLoop::Run(const std::vector<ResInfo>& waitList) {
  const auto count = static_cast<int32_t>(waitList.size());
  counters_.done = 0;
  counters_.waiting = 0;
  readyFolders_.clear();
  if (count == 0) co_return 0;
  const int inFlight = std::min<int>(
      std::clamp(context_.settings.downloadsInFlight, 1, kMaxDownloadsInFlight), count);
  Shared run(waitList, context_.storage, inFlight);
  auto planPieces = [&] { run.pieces = PackPieces(waitList, plan_, inFlight); };
  if (plan_.HasPacks() && waitList.size() >= kOffFramePlanEntries)
    co_await platform::RunOffMainThread(planPieces);
  else
    planPieces();
  if (!run.pieces.empty())
    LogInfo("packs: " + std::to_string(run.pieces.files()) + " file(s) in " +
            std::to_string(run.pieces.size()) + " piece(s) of the server's packs");
  try {
    context_.files.CreateFolders(context_.storage.PathOf(ReleaseSwitch::kFilesFolder));
    run.tempList = context_.storage.Append(StateNames::kTempList);
  } catch (const std::exception& e) {
    LogError(e.what());
    co_return -1;  // nothing can be recorded: the pass cannot succeed
  }
  progress_ = FilesProgress();
  progress_.filesTotal = count;
  progress_.fetching = true;
  for (const ResInfo& entry : waitList) progress_.bytesTotal += entry.size;

  if (context_.files.SafeFromAnyThread()) run.lander = std::make_unique<platform::WorkerThread>();
  const int workers = run.lander ? std::min(2 * inFlight, count) : inFlight;
  std::vector<platform::Task<void>> tasks;
  for (int w = 0; w < workers; ++w) tasks.push_back(Worker(run));
  {
    // Ended with the last worker, not a frame later.
    platform::Alongside<void> flusher(FlushEachFrame(run));
    co_await platform::WhenAll(std::move(tasks));
  }
  run.Flush();
  progress_.fetching = false;  // every file has landed or been given up
  if (run.backgroundFlush) {
    while (!run.backgroundFlush->Done()) co_await platform::NextFrame{};
    run.FinishBackgroundFlush();
  }
  try {
    run.tempList->Close();
  } catch (const std::exception& e) {
    LogError(e.what());
    co_return -1;
  }
  co_return run.listFailed ? -1 : count;
}

platform::Task<void> FileLoop::Worker(Shared& run) {
  Transfer transfer(run.transfers);
  try {
    co_await TakeFiles(run, transfer);
  } catch (...) {
    transfer.Give();  // the other workers go on
    throw;
  }
  // The workers still waiting for it find nothing left, or the run stopped, and end.
  transfer.Give();
}

platform::Task<void> FileLoop::TakeFiles(Shared& run, Transfer& transfer) {
  const auto count = static_cast<int32_t>(run.list.size());
  for (;;) {
    // The transfer first, then the next entry: requests start in the wait list's order,
    // and none starts once the run stopped.
    co_await transfer.Take();
    if (run.stopped) break;
    int32_t i = -1;
    if (!run.alone.empty()) {
      i = run.alone.front();
      run.alone.pop_front();
    } else if (run.next < count) {
      if (const PackPiece* piece = run.packsOff ? nullptr : run.pieces.StartingAt(run.next)) {
        run.next = piece->end();
        counters_.waiting = run.Waiting();
        ++run.piecesUnderWay;
        co_await FetchPiece(*piece, run, transfer);
        --run.piecesUnderWay;
        run.WakeIdle();
        continue;
      }
      i = run.next++;
    } else if (run.piecesUnderWay > 0) {
      // Nothing left to start, but a piece under way may still hand files back.
      transfer.Give();
      ++run.idle;
      co_await run.news.Take();
      continue;
    } else {
      break;
    }
    counters_.waiting = run.Waiting();
    co_await TakeFile(i, run, transfer);
  }
}

platform::Task<void> FileLoop::TakeFile(int32_t i, Shared& run, Transfer& transfer) {
  const ResInfo& entry = run.list[static_cast<size_t>(i)];
  const std::string key = SameFileKey(entry.md5Path);
  platform::TaskSlots& sameFile = run.SameFile(key);
  if (!sameFile.Available()) {
    // That file may need a transfer again (a new attempt after its landing failed): this
    // line waits for it without holding one.
    transfer.Give();
    co_await sameFile.Take();
    co_await transfer.Take();
  } else {
    co_await sameFile.Take();
  }
  const Outcome outcome = co_await FetchFile(entry, run, transfer);
  run.GiveSameFile(key);
  run.failedInARow = outcome == Outcome::Failed ? run.failedInARow + 1 : 0;
  if (run.failedInARow >= kMaxFailedFilesInARow && run.Waiting() > 0 && !run.stopped) {
    run.stopped = true;
    LogError("the content host failed " + std::to_string(run.failedInARow) +
             " files in a row; the pass stops, " + std::to_string(run.Waiting()) +
             " file(s) not tried");
  }
}

platform::Task<void> FileLoop::FlushEachFrame(Shared& run) {
  for (;;) {
    co_await platform::NextFrame{};
    run.Flush();
  }
}

std::optional<std::string> FileLoop::PrepareFolder(std::string_view storagePath) {
  const size_t slash = storagePath.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;  // the storage root itself
  std::string folder(storagePath.substr(0, slash));
  if (readyFolders_.count(folder)) return std::nullopt;
  if (std::optional<std::string> link = context_.storage.LinkOnTheWay(storagePath)) return link;
  context_.files.CreateFolders(context_.storage.PathOf(folder));
  // The folder and every one above it are ready now.
  for (size_t cut = folder.size(); cut != std::string::npos && cut > 0;
       cut = folder.rfind('/', cut - 1))
    readyFolders_.insert(folder.substr(0, cut));
  return std::nullopt;
}

platform::Task<FileLoop::Outcome> FileLoop::FetchFile(const ResInfo& entry, Shared& run,
                                                      Transfer& transfer) {
  const std::string namePath = entry.md5Path.str();
  // The name escaped: "#", "?" or "%" in it would otherwise change what the address means.
  const std::string address =
      context_.contentServer + platform::EscapeUrlPath(namePath) + "?v=" + entry.md5;
  if (const std::string why = plan_.Refusal(entry); !why.empty()) {
    LogError(std::string(kRefusal) + namePath + " " + why + "; not fetched");
    co_return Outcome::Refused;
  }
  // The latest file started; with several in flight the bytes count those of all of them.
  progress_.current = namePath;
  // The staged path's folders are made (and checked for links) once a loop; the final
  // path is checked too, as the switch moves the file there. Folders that cannot be made
  // fail the attempts below, which say so.
  const std::string stagedName = ReleaseSwitch::StagedPathOf(namePath);
  std::optional<std::string> link = context_.storage.LinkOnTheWay(namePath);
  try {
    if (!link) link = PrepareFolder(stagedName);
  } catch (const std::exception&) {
  }
  const auto refuseLink = [&](const std::string& linked) {
    LogError("File Download Error : " + address + ": " + linked +
             " is a symbolic link; nothing is written through it");
  };
  if (link) {
    refuseLink(*link);
    co_return Outcome::Refused;
  }
  if (const PatchInfo* patch = plan_.PatchFor(entry))
    if (co_await FetchPatch(entry, *patch, run)) co_return Outcome::Landed;
  // Small files land on the lander's thread while the next transfer goes on.
  const bool inMemory = run.lander && entry.size > 0 && entry.size <= kLandElsewhereBytes;
  for (int attempts = 1;; ++attempts) {
    Attempt attempt{progress_, inMemory};
    co_await transfer.Take();  // given back once the bytes of the last attempt are in
    bool landed = false;
    try {
      // Made once a loop; made again here only when that failed.
      if (std::optional<std::string> linked = PrepareFolder(stagedName)) {
        refuseLink(*linked);
        co_return Outcome::Refused;
      }
      if (co_await TransferOnce(entry, address, attempt)) {
        transfer.Give();  // the next transfer starts while this file lands
        landed = co_await Land(attempt, run, address);
      }
    } catch (const std::exception& e) {
      LogError("File Download Error : " + address + ": " + e.what());
    }
    if (landed) {
      attempt.Settle(entry.size);
      Record(entry, attempt.checked, run, "");
      co_return Outcome::Landed;
    }
    attempt.Abandon();
    if (attempts >= kMaxFileAttempts) {
      LogError("File given up after " + std::to_string(attempts) + " attempts: " + address);
      co_return Outcome::Failed;
    }
    co_await platform::WaitForSecondsRealtime{kRetryPauseSeconds * attempts};
  }
}

platform::Task<bool> FileLoop::TransferOnce(const ResInfo& entry, const std::string& address,
                                            Attempt& attempt) {
  const Expected expected = plan_.ExpectedOf(entry);
  // Every attempt starts from the first byte: the handler empties a leftover.
  QVDownloadHandler& handler = attempt.handler.emplace(
      context_.storage.PathOf(ReleaseSwitch::StagedPathOf(entry.md5Path)), expected.md5, entry.size,
      expected.signedAs ? std::optional<std::string>(expected.signedAs->sha256) : std::nullopt,
      attempt.inMemory ? QVDownloadHandler::Start::InMemory : QVDownloadHandler::Start::Deferred);
  handler.OnProgress = [&attempt](float piece, float) {
    attempt.Piece(static_cast<int64_t>(piece));
  };
  handler.OnFinish = [&attempt, &address](int32_t got) {
    if (got <= 0)
      LogError("File Miss : " + address);
    else
      attempt.checked = got;
  };
  platform::HttpRequest request(address);
  request.SetDownloadHandler(&handler);
  co_await request.Send();
  if (request.result() != platform::HttpResult::Success) {
    LogError("File Download Error : " + address);
    co_return false;
  }
  co_return attempt.checked > 0;
}

platform::Task<bool> FileLoop::Land(Attempt& attempt, Shared& run, const std::string& address) {
  QVDownloadHandler& handler = *attempt.handler;
  try {
    if (run.lander)
      co_await run.lander->Run([&handler] { handler.Land(); });
    else
      handler.Land();
  } catch (const std::exception& e) {
    LogError("File Download Error : " + address + ": " + e.what());
    co_return false;
  }
  LogInfo("Copy " + handler.tempFilePath() + " to " + handler.savePath() + " ");
  co_return true;
}

void FileLoop::Record(const ResInfo& entry, int64_t bytes, Shared& run, const std::string& how) {
  // The line goes out with the others of this frame; lost in a crash, it only makes the
  // next pass fetch the file again.
  run.pendingLines += TempListLine(entry.md5Path, entry.md5);
  staged_.insert(entry.md5Path.str());
  run.Landed(bytes);
  ++counters_.done;
  ++progress_.filesDone;
  LogInfo("File " + entry.md5Path.str() + " DownSize : " + std::to_string(bytes) + how);
}

platform::Task<bool> FileLoop::FetchPatch(const ResInfo& entry, const PatchInfo& patch,
                                          Shared& run) {
  platform::FileSystem& files = context_.files;
  const std::string namePath = entry.md5Path.str();
  const std::string finalPath = context_.storage.PathOf(namePath);
  const std::string stagedPath = context_.storage.PathOf(ReleaseSwitch::StagedPathOf(namePath));
  const std::string tempPath = stagedPath + ".temp";
  const std::string address = context_.contentServer +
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
    // The rebuilt file's MD5 was checked as it was written; a signed release's SHA-256
    // and size are checked here.
    if (const Expected expected = plan_.ExpectedOf(entry); failure.empty() && expected.signedAs)
      if (const std::string why = Verify(files, tempPath, expected); !why.empty())
        failure = "the patched file does not match the signed release: " + why;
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
  progress_.bytesDone += entry.size;
  Record(entry, entry.size, run,
         " (patched from " + patch.oldMd5 + " with " + std::to_string(received) + " bytes)");
  co_return true;
}

platform::Task<void> FileLoop::FetchPiece(const PackPiece& piece, Shared& run, Transfer& transfer) {
  const std::string address = context_.contentServer + platform::EscapeUrlPath(piece.pack);
  const std::string span =
      " (bytes " + std::to_string(piece.first) + "-" + std::to_string(piece.last) + ")";
  // The folders and links are seen to as for a single file; a file with a problem there
  // goes alone, which says what it is.
  std::vector<SliceLanding> slices;
  std::vector<int32_t> landing;  // the wait-list entry of each slice
  std::vector<int32_t> back;     // fetched alone afterwards
  FrameShare share;
  for (const PackPiece::File& f : piece.files) {
    if (share.Spent()) {
      co_await platform::NextFrame{};
      share.Renew();
    }
    const ResInfo& entry = run.list[static_cast<size_t>(f.index)];
    const std::string stagedName = ReleaseSwitch::StagedPathOf(entry.md5Path);
    bool ready = false;
    try {
      ready = !context_.storage.LinkOnTheWay(entry.md5Path) && !PrepareFolder(stagedName);
    } catch (const std::exception&) {
    }
    if (!ready) {
      back.push_back(f.index);
      continue;
    }
    slices.push_back({context_.storage.PathOf(stagedName),
                      plan_.ExpectedOf(entry),
                      f.offset - piece.first,
                      f.size,
                      {}});
    landing.push_back(f.index);
  }
  progress_.current = run.list[static_cast<size_t>(piece.begin())].md5Path.str();
  int64_t received = 0;
  std::string failure;
  std::string bytes;
  bool ignoredRange = false;
  try {
    co_await transfer.Take();
    platform::HttpRequest request(address);
    request.SetRange(piece.first, piece.last);
    PieceDownloadHandler handler(request, piece, [this, &received](int64_t n) {
      received += n;
      progress_.bytesDone += n;
    });
    request.SetDownloadHandler(&handler);
    co_await request.Send();
    if (request.result() != platform::HttpResult::Success)
      failure = handler.Refusal().empty() ? request.error() : handler.Refusal();
    else
      failure = handler.Failure();
    ignoredRange = handler.IgnoredRange();
    if (failure.empty()) bytes = handler.TakeBytes();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (ignoredRange && !failure.empty() && !run.packsOff) {
    // Before the transfer goes to the next worker, which would start another piece.
    run.packsOff = true;
    platform::LogWarning("packs not used: " + address + span +
                         ": the host does not serve ranges (" + failure +
                         "); the files are fetched one by one");
  }
  transfer.Give();  // the next transfer starts while these files land
  if (failure.empty()) {
    try {
      if (run.lander)
        co_await run.lander->Run(
            [this, &bytes, &slices] { LandSlices(context_.files, bytes, slices); });
      else
        LandSlices(context_.files, bytes, slices);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  std::string().swap(bytes);
  progress_.bytesDone -= received;
  if (!failure.empty()) {
    platform::LogWarning("pack " + address + span + " not used: " + failure + "; its " +
                         std::to_string(piece.files.size()) + " file(s) are fetched one by one");
    back.clear();
    for (const PackPiece::File& f : piece.files) back.push_back(f.index);
  } else {
    share.Renew();
    for (size_t k = 0; k < slices.size(); ++k) {
      if (share.Spent()) {
        co_await platform::NextFrame{};
        share.Renew();
      }
      const ResInfo& entry = run.list[static_cast<size_t>(landing[k])];
      if (!slices[k].failure.empty()) {
        platform::LogWarning("File " + entry.md5Path.str() + " from " + address + span +
                             " not taken: " + slices[k].failure + "; it is fetched alone");
        back.push_back(landing[k]);
        continue;
      }
      progress_.bytesDone += entry.size;
      Record(entry, entry.size, run, " (from " + piece.pack + ")");
    }
    std::sort(back.begin(), back.end());
  }
  run.alone.insert(run.alone.end(), back.begin(), back.end());
}

}  // namespace hotlaunch::update
