#pragma once
// The asset update pass: compares the server's version with the one in storage and, when
// they differ, brings storage up to date with the server's manifest file by file; then it
// gathers the three bundles for the game start. Its steps are named tasks of their own:
// version check, manifests, comparison, fetch (each file with its attempts), commit and
// bundles. The launcher owns one pass and forwards the names the game code and the
// launch use.
//
// One release at a time. The files at their final paths are always those of the release
// "ver.txt" records (the package's when there is none): a pass stages the new release's
// files beside them (release_switch.h) and switches to it in one durable step once every
// file is there and checked. A pass that fails, stops or loses power leaves the release
// it found; what it staged is kept for the next pass.
//
// Crashes and power loss. No record may vouch for bytes that are not on disk, yet content
// files are not synced one by one (a sync costs about as much as fetching a small file):
// - Files are staged and their lines added to the temporary list without syncs. After a
//   power loss either may be lost or torn, so a pass trusts a line of the list only once
//   the staged file matches its digest (read back once, and only after an interrupted pass).
// - The commit makes the whole disk durable (one flush, whatever the number of files)
//   before the switch's journal names what it moves.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hotlaunch/platform/stopwatch.h"
#include "hotlaunch/platform/task.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/patches.h"
#include "hotlaunch/update/release_statement.h"
#include "hotlaunch/update/res_info.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

// What the launcher shows of a pass.
class UpdateObserver {
 public:
  virtual ~UpdateObserver() = default;
  // The pass entered `step`: the percentage climbs towards the step's ceiling.
  virtual void EnterStep(LoadDllStep step) = 0;
  // The work of `step` is done: the percentage stands at the step's ceiling.
  virtual void FinishStep(LoadDllStep step) = 0;
};

// How far the file loop of a pass has got; hosts show it beside the label.
struct FilesProgress {
  int32_t filesTotal = 0;  // files on the wait list
  int32_t filesDone = 0;   // files landed so far
  int64_t bytesTotal = 0;  // their sizes as the manifest lists them
  int64_t bytesDone = 0;   // of the landed files, and received so far of the current one
  std::string current;     // manifest path of the file being fetched
  bool fetching = false;   // while the file loop runs
};

// What becomes of the bundles' bytes once they are read.
class BundlePreparer {
 public:
  // How a bundle's bytes stand after Prepare: as stored, turned into their plain form, or
  // left as stored because turning them failed (`error` says why).
  struct Form {
    bool plain = false;
    std::string error;
  };
  virtual ~BundlePreparer() = default;
  // Off the main thread, right after `bytes` were read; may change them where they lie.
  virtual Form Prepare(const std::string& name, std::string& bytes) = 0;
  // On the main thread, once s_assetDatas holds the bundle's bytes, or (`form` absent)
  // when the bundle could not be read and has no entry.
  virtual void Gathered(const std::string& name, const std::optional<Form>& form) = 0;
};

class UpdatePass {
 public:
  explicit UpdatePass(UpdateObserver& observer) : observer_(observer) {}
  // Bundles the pass reads from storage or the package are read off the main thread, and
  // `preparer` (not owned; may be null) works on them there.
  void SetBundlePreparer(BundlePreparer* preparer) { preparer_ = preparer; }
  UpdatePass(const UpdatePass&) = delete;
  UpdatePass& operator=(const UpdatePass&) = delete;

  using ByteCountCallback = std::function<void(int32_t)>;
  using VersionCallback = std::function<void(bool isChange, std::optional<std::string> oldmd5,
                                             std::optional<std::string> newmd5)>;

  static constexpr std::string_view kServerListName = "dllfiles.txt";
  static constexpr std::string_view kLocalListName = "updatedllfiles.txt";
  static constexpr std::string_view kTempListName = "tempdllfiles.txt";
  static constexpr std::string_view kServerVerName = "updatever.txt";
  static constexpr std::string_view kLocalVerName = "ver.txt";
  // Attempts per content file before the pass gives it up, and the pause before a retry
  // (real seconds, growing with each attempt).
  static constexpr int kMaxFileAttempts = 3;
  static constexpr double kRetryPauseSeconds = 0.5;
  // This many files in a row that failed every attempt mean the host is gone: the pass
  // stops there and the next launch resumes.
  static constexpr int kMaxFailedFilesInARow = 3;
  // The in-memory bodies: the version file, and the manifest (room for 1,000,000 lines of
  // 268 bytes).
  static constexpr size_t kMaxVersionFileBytes = 4u << 20;
  static constexpr size_t kMaxManifestBytes = 256u << 20;
  // Each entry takes about a hundred bytes in memory: millions of tiny lines within the byte
  // cap would take gigabytes on a phone.
  static constexpr size_t kMaxManifestLines = 2'000'000;
  // The free space a pass wants beyond the bytes it fetches: this much, and a tenth more.
  static constexpr int64_t kFreeSpaceMarginBytes = 16 << 20;
  // How long a pass waits for the storage cleaning the SDK opens when space is short.
  static constexpr double kCleanDiskWaitSeconds = 300;
  // How many content files the pass fetches at once: requests start in manifest order and
  // files land in whatever order they complete. 1 fetches them one after the other. The
  // host sets it (hotlaunch run --downloads N); clamped to 1..kMaxDownloadsInFlight.
  static int DownloadsInFlight;
  static constexpr int kMaxDownloadsInFlight = 64;
  // Files up to this size are held in memory while they stream in and written by a thread
  // of their own once checked, so that the next transfer starts at once (at most two per
  // transfer in flight); larger ones stream into their temporary file.
  static constexpr int32_t kLandElsewhereBytes = 256 << 10;
  // The temporary list's digest that older launchers wrote for a file they were about to
  // replace in place: the local manifest does not vouch for such a file.
  static constexpr const char* kReplacingMark = "-";

  // --- state shared with the game start and the game code ---
  static std::optional<std::string> UpdateServer;  // content address, ends in "/"
  static std::optional<std::string> UpdatePath;    // storage folder, ends in "/"
  static std::optional<std::string> Lua_md5;
  static std::optional<std::map<std::string, std::string>> m_dicFilelist;
  static std::vector<std::string> s_aotMetaAssemblyNames;
  static std::map<std::string, std::string> s_assetDatas;  // bundle file name -> bytes
  // Bundles left out of s_assetDatas because they do not match the signed release.
  static std::vector<std::string> s_refusedBundles;
  static void SetUpdateLocations(std::string updateServer, std::string updatePath);
  // UpdatePath + asset when that file exists, else the packaged location; with "file://"
  // in front when the address has no scheme.
  static std::string GetWebRequestPath(const std::string& asset);
  // Where a bundle is read from: the address GetWebRequestPath gives, and the local path
  // behind it when that address is a local file's.
  struct BundleSource {
    std::string address;
    std::optional<std::string> localPath;
  };
  static BundleSource SourceOf(const std::string& asset);
  // Whether a manifest path names a file inside the storage directory.
  static bool IsStoragePath(std::string_view path);
  // Why a manifest path would clash with the files the launcher keeps in storage (its
  // state files, the settings, files being written), in any letter case; empty when it
  // does not.
  static std::string_view ReservedNameReason(std::string_view path);

  // Whether a rebuilt (patched) file may take its place beyond its MD5; signed releases set
  // it. Unset, the MD5 decides.
  PatchedFileCheck patchedFileCheck;

  // --- the pass's own state ---
  ResMap m_gameResDict;
  ResMap m_localResDict;
  ResMap m_tempResDict;
  std::array<std::unique_ptr<PackWairDownList>, 1> m_packWairDownList;  // the launcher fills it
  int32_t m_wairDownCount = 0;
  int32_t m_downDownCount = 0;
  std::string m_StringBuilder;

  // The whole pass, then the three bundles into s_assetDatas, then onDownloadComplete.
  platform::Task<void> DownLoadAssets(std::function<void()> onDownloadComplete,
                                      std::function<void()> onExcptionFunc);
  // Compares the server's version line with the local one.
  platform::Task<void> CheckPackage(std::string downloadServer, std::string sVerName,
                                    std::string lVerName, VersionCallback onFinish);
  // Fetches a small file whole into UpdatePath + fileName; onFinish gets its length or 0.
  platform::Task<void> DownloadFile(std::string downloadServer, std::string fileName,
                                    ByteCountCallback onFinish);
  // Parses manifest text into `resMap`; "invalid line: " warnings for bad lines.
  void LoadResourceMap(std::string_view content, ResMap& resMap);
  // Reads the fetched server manifest into m_gameResDict; false when it cannot be read,
  // holds no readable line, or (when `versionLine` is an MD5, as publish writes it) is not
  // the manifest whose MD5 that is.
  bool LoadServerResourceMap(std::string_view versionLine = {});
  // Reads the temporary list into m_tempResDict, first cutting a torn last line.
  void LoadTempResourceMap();
  // The local manifest, or the packaged one when there is none yet.
  platform::Task<void> LoadLocalResourceMap();

  // Completes a switch to a new release that a crash cut short (release_switch.h), before
  // anything reads content; false, with the error logged, when it cannot be completed.
  bool CompleteInterruptedSwitch();

  // The variant for web-shell builds (web_build_download.cpp): the file list named by
  // "updatever.version", then the three bundles under their digest names straight into
  // s_assetDatas; writes nothing to storage. `stopwatch` (the launcher's) times the
  // bundles. onDownloadComplete runs once at the end, and not at all when the version
  // file or the list could not be had.
  platform::Task<void> DownloadWebGL(std::function<void()> onDownloadComplete,
                                     platform::Stopwatch& stopwatch);
  // Reads a web-build file list ("{name,digest}" lines) into `list`; the "lua.unity3d"
  // line also sets Lua_md5. A name listed twice keeps its last digest.
  static void LoadWebFileList(std::string_view content, std::map<std::string, std::string>& list);

  // The file loop's progress, updated as each piece of a file arrives.
  const FilesProgress& Progress() const { return progress_; }
  // --- signed releases (signed_release.cpp) ---
  // The public keys whose releases this pass takes (see release_statement.h); none: the
  // pass checks no signature, as a build without keys always did.
  void SetReleaseKeys(const std::vector<std::string>& keyTexts);
  bool SigningEnabled() const { return releaseKeys_.Enabled(); }
  // Whether the file at `filePath` holds exactly what the accepted release statement lists
  // for the manifest path `namePath`; logs the reason when it does not. Always true when
  // releases are not signed. For whatever puts a file in place: the download, a patch.
  bool MatchesStatement(const std::string& namePath, const std::string& filePath);
  // What this pass's accepted statement lists for `namePath`; absent when releases are not
  // signed (then nothing beyond the MD5 is checked).
  std::optional<SignedFile> SignedEntry(const std::string& namePath) const;
  // The line in front of every refusal of a signed-release check.
  static constexpr const char* kRefusal = "release check failed: ";

 private:
  // The steps of DownLoadAssets.
  platform::Task<bool> CheckVersion(PackWairDownList& pack);
  // With signing on: fetches and checks the release statement of the announced version
  // before any manifest is trusted, and records its serial. True without signing.
  platform::Task<bool> AcceptStatement(const PackWairDownList& pack);
  // With signing on: whether the fetched manifest is the one the statement signs.
  bool ManifestMatchesStatement(std::string_view manifest) const;
  // The accepted statement becomes the one of the recorded version (in Commit).
  void KeepStatement(StateFiles& storage);
  // The statement of the version "ver.txt" records, signature checked; absent, with the
  // reason in `why`, when there is none that can be trusted.
  std::optional<ReleaseStatement> RecordedStatement(std::string& why);
  // Whether the gathered bundle may run: with signing on, bytes from storage must match
  // the recorded statement, and so must packaged ones it lists.
  bool BundleMayRun(const std::string& name, const std::string& bytes, bool fromStorage,
                    const std::optional<ReleaseStatement>& recorded, const std::string& why);
  // The web-shell variant of AcceptStatement, on the in-memory statement.
  platform::Task<std::optional<ReleaseStatement>> FetchWebStatement(
      const std::string& downloadServer, const std::string& version);
  platform::Task<bool> LoadManifests(PackWairDownList& pack);
  platform::Task<void> CompareManifests(PackWairDownList& pack);
  // The patch index of the server's manifest, when patches are on; an index that cannot be
  // had leaves every file to be fetched whole.
  platform::Task<void> LoadPatchIndex();
  // Whether storage can take the files on the wait list; when it cannot, the SDK is asked
  // to clean the disk and the answer is awaited once.
  platform::Task<bool> EnsureDiskSpace(const PackWairDownList& pack);
  // What the file of `entry` must be: its MD5 and, with signing on, what the statement says.
  Expected ExpectedOf(const ResInfo& entry) const;
  // The file loop; the number of files it had to fetch, or -1 when nothing could be
  // recorded.
  platform::Task<int32_t> FetchFiles(PackWairDownList& pack);
  enum class FetchOutcome { Landed, Failed, Refused };
  struct FetchRun;
  struct TransferSlot;
  // The patch that turns what storage holds at the entry's path into the entry, if the
  // index offers one.
  const PatchInfo* PatchFor(const ResInfo& entry);
  // Fetches and applies the patch; false (the temporary file gone) when it could not make
  // the new file, which is then fetched whole.
  platform::Task<bool> FetchPatch(const ResInfo& entry, const PatchInfo& patch, FetchRun& run);
  // Takes the next files of the wait list, one at a time, until none is left or the run
  // stops.
  platform::Task<void> FetchWorker(FetchRun& run);
  // FetchWorker's loop, with its transfer slot.
  platform::Task<void> FetchUntilNoneIsLeft(FetchRun& run, TransferSlot& slot);
  // Writes the lines of the files that landed since the last time, once per frame, for as
  // long as the file loop keeps it.
  platform::Task<void> FlushTempListEachFrame(FetchRun& run);
  // One file with its attempts; its line goes to `run`'s pending lines when it lands.
  // Refused: storage cannot take it (a link on its way).
  // `slot` is held when it starts.
  platform::Task<FetchOutcome> FetchFile(const ResInfo& entry, FetchRun& run, TransferSlot& slot);
  // The first symbolic link between the storage root and the file `namePath`, if any.
  std::optional<std::string> LinkOnTheWay(std::string_view namePath) const;
  // Makes the folder of `namePath` ready once per pass: no link on its way, created when
  // missing. Returns the link that stands in the way, if any.
  std::optional<std::string> PrepareFolder(std::string_view namePath);
  platform::Task<void> Commit(PackWairDownList& pack);
  platform::Task<void> GatherBundles();

  StateFiles Storage() const;

  UpdateObserver& observer_;
  FilesProgress progress_;
  // The patches the server offers in this pass.
  std::optional<PatchIndex> patches_;
  // Manifest paths of the new release that are staged: by an earlier pass or this one.
  std::unordered_set<std::string> staged_;
  ReleaseKeys releaseKeys_;
  std::optional<ReleaseStatement> statement_;  // accepted in this pass
  BundlePreparer* preparer_ = nullptr;
  // The server manifest's bytes as this pass fetched them, parsed from memory.
  std::optional<std::string> fetchedManifest_;
  // Folders below storage that this pass found free of links and created.
  std::unordered_set<std::string> readyFolders_;
};

// Reads manifest lines into `map` by the reading rule, skipping unreadable lines quietly.
void ReadManifestLines(std::string_view text, ResMap& map);

// The temporary list's text up to its last complete line: a crash while a line was being
// appended leaves a torn one behind. A list cut once is not cut again.
std::string_view WithoutTornLine(std::string_view text);

}  // namespace hotlaunch::update
