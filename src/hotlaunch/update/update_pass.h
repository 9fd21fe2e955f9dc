#pragma once
// The asset update pass: compares the server's version with the one in storage and, when
// they differ, brings storage up to the server's release; then it gathers the three
// bundles for the game start. This is the pipeline only, and the one place of the update
// room that reads the engine, the configuration, the SDK and the step reports: version →
// statement → manifests → plan → file loop → switch → bundles, each a piece of its own that
// gets what it needs handed in an UpdateContext. The launcher owns one pass and forwards
// the names the game code and the launch use.
//
// One release at a time. The files at their final paths are always those of the release
// "ver.txt" records (the package's when there is none): the file loop stages the new
// release's files beside them (release_switch.h) and the pass switches to it in one durable
// step once every file is there and checked. A pass that fails, stops or loses power leaves
// the release it found; what it staged is kept for the next pass.
//
// Crashes and power loss. No record may vouch for bytes that are not on disk, yet content
// files are not synced one by one (a sync costs about as much as fetching a small file):
// - Files are staged and their lines added to the temporary list without syncs. After a
//   power loss either may be lost or torn, so a pass trusts a line of the list only once
//   the staged file matches its digest (read back once, and only after an interrupted pass).
// - The switch makes the whole disk durable (one flush, whatever the number of files)
//   before its journal names what it moves.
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
#include "hotlaunch/update/bundles.h"
#include "hotlaunch/update/disk_space.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/file_loop.h"
#include "hotlaunch/update/manifest_lines.h"
#include "hotlaunch/update/pack_index.h"
#include "hotlaunch/update/patches.h"
#include "hotlaunch/update/release_statement.h"
#include "hotlaunch/update/res_info.h"
#include "hotlaunch/update/state_files.h"
#include "hotlaunch/update/storage_paths.h"
#include "hotlaunch/update/update_context.h"
#include "hotlaunch/update/wait_list.h"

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
  using BundleSource = update::BundleSource;

  static constexpr std::string_view kServerListName = StateNames::kServerList;
  static constexpr std::string_view kLocalListName = StateNames::kLocalList;
  static constexpr std::string_view kTempListName = StateNames::kTempList;
  static constexpr std::string_view kServerVerName = StateNames::kServerVersion;
  static constexpr std::string_view kLocalVerName = StateNames::kLocalVersion;
  static constexpr int kMaxFileAttempts = FileLoop::kMaxFileAttempts;
  static constexpr double kRetryPauseSeconds = FileLoop::kRetryPauseSeconds;
  static constexpr int kMaxFailedFilesInARow = FileLoop::kMaxFailedFilesInARow;
  static constexpr int kMaxDownloadsInFlight = FileLoop::kMaxDownloadsInFlight;
  static constexpr int32_t kLandElsewhereBytes = FileLoop::kLandElsewhereBytes;
  static constexpr int64_t kFreeSpaceMarginBytes = update::kFreeSpaceMarginBytes;
  static constexpr double kCleanDiskWaitSeconds = update::kCleanDiskWaitSeconds;
  static constexpr const char* kReplacingMark = WaitList::kReplacingMark.data();
  static constexpr const char* kRefusal = update::kRefusal;
  // The in-memory bodies: the version file, and the manifest (manifest_lines.h).
  static constexpr size_t kMaxVersionFileBytes = 4u << 20;
  static constexpr size_t kMaxManifestBytes = update::kMaxManifestBytes;
  static constexpr size_t kMaxManifestLines = update::kMaxManifestLines;
  // How many content files the pass fetches at once: requests start in manifest order and
  // files land in whatever order they complete. 1 fetches them one after the other. The
  // host sets it (hotlaunch run --downloads N); clamped to 1..kMaxDownloadsInFlight.
  static int DownloadsInFlight;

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
  static BundleSource SourceOf(const std::string& asset);
  static bool IsStoragePath(std::string_view path) { return update::IsStoragePath(path); }
  static std::string_view ReservedNameReason(std::string_view path) {
    return update::ReservedNameReason(path);
  }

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
  // Reads the fetched server manifest from storage into m_gameResDict; false as
  // ReadServerManifest says.
  bool LoadServerResourceMap(std::string_view versionLine = {});
  // Reads the server manifest `text` into m_gameResDict; false when it holds no readable
  // line, has too many, or (when `versionLine` is an MD5, as publish writes it) is not the
  // manifest whose MD5 that is, or (signing on) not the signed one.
  bool ReadServerManifest(std::string_view text, std::string_view versionLine);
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
  // releases are not signed.
  bool MatchesStatement(const std::string& namePath, const std::string& filePath);
  // What this pass's accepted statement lists for `namePath`; absent when releases are not
  // signed (then nothing beyond the MD5 is checked).
  std::optional<SignedFile> SignedEntry(std::string_view namePath) const;

 private:
  // The steps of DownLoadAssets.
  platform::Task<bool> CheckVersion(PackWairDownList& pack);
  // With signing on: fetches and checks the release statement of the announced version
  // before any manifest is trusted, and records its serial. True without signing.
  platform::Task<bool> AcceptStatement(const PackWairDownList& pack);
  // With signing on: whether the fetched manifest is the one the statement signs.
  bool ManifestMatchesStatement(std::string_view manifest) const;
  // The web-shell variant of AcceptStatement, on the in-memory statement.
  platform::Task<std::optional<ReleaseStatement>> FetchWebStatement(
      const std::string& downloadServer, const std::string& version);
  platform::Task<bool> LoadManifests(PackWairDownList& pack);
  // The server manifest, fetched whole into memory and written to storage unsynced; absent
  // when it could not be had.
  platform::Task<std::optional<std::string>> FetchManifest();
  platform::Task<void> FetchManifestInto(std::optional<std::string>& manifest);
  // The patch index of the server's manifest, when patches are on; an index that cannot be
  // had leaves every file to be fetched whole.
  platform::Task<void> LoadPatchIndex();
  // The pack index of the server's manifest (whose MD5 is `manifestMd5`), when packs are
  // on; an index that cannot be had, or is another manifest's, leaves every file single.
  platform::Task<void> LoadPackIndex(std::string manifestMd5);
  // The plan: the wait list, and what earlier passes staged.
  platform::Task<void> CompareManifests(PackWairDownList& pack);
  // The file loop; the number of files it had to fetch, or -1 when nothing was fetched or
  // nothing could be recorded.
  platform::Task<int32_t> FetchFiles(PackWairDownList& pack);
  // The switch to the staged release.
  platform::Task<void> Commit(PackWairDownList& pack);
  platform::Task<void> GatherBundles();
  // Frees what the switch left in the staging folder.
  platform::Task<void> RemoveLeftovers();

  // What the pieces of this pass are handed; built from the engine, the configuration and
  // the SDK.
  UpdateContext Context() const;
  WaitList Plan(const UpdateContext& context) const;
  StateFiles Storage() const;

  UpdateObserver& observer_;
  FilesProgress progress_;
  // The patches the server offers in this pass.
  std::optional<PatchIndex> patches_;
  // The packs the server offers in this pass.
  std::optional<PackIndex> packs_;
  // Manifest paths of the new release that are staged: by an earlier pass or this one.
  std::unordered_set<std::string> staged_;
  bool switched_ = false;  // this pass switched to a new release
  ReleaseKeys releaseKeys_;
  std::optional<ReleaseStatement> statement_;  // accepted in this pass
  BundlePreparer* preparer_ = nullptr;
};

}  // namespace hotlaunch::update
