#pragma once
// What a release needs to be undone: the files an update replaced, kept in "rollback/" in
// storage, and the versions that were rolled back and must not be installed again.
//
// Layout below the storage folder:
//   rollback/release.txt        which release the kept files belong to ("base") and, once
//                               the update committed, the release they were replaced by
//                               ("target")
//   rollback/updatedllfiles.txt the base release's manifest
//   rollback/localrelease.json  the base release's signed statement, when it had one
//   rollback/paths.txt          every path an update of that base may have replaced
//   rollback/files/<path>       the base release's copy of a replaced file, moved there
//   rollback/rolledback.txt     versions rolled back, one per line
//
// Crashes and power loss. The record is written last when a backup begins and removed
// first when it goes, so a half-made or half-removed backup is never taken for one. Kept
// files are moved without syncs by the switch to the new release (release_switch.h),
// whose disk flush makes them durable before the target is recorded. A move lost to a power loss
// before that flush cannot be told from one never made, so a restore checks every file it
// puts back against the base manifest and keeps vouching only for those that match.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/update/res_info.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

class ReleaseBackup {
 public:
  static constexpr std::string_view kFolder = StateNames::kRollbackFolder;
  static constexpr std::string_view kRecordName = "rollback/release.txt";
  static constexpr std::string_view kManifestName = "rollback/updatedllfiles.txt";
  static constexpr std::string_view kStatementName = "rollback/localrelease.json";
  static constexpr std::string_view kPathsName = "rollback/paths.txt";
  static constexpr std::string_view kFilesFolder = "rollback/files/";

  struct Record {
    std::optional<std::string> base;    // the version line of the kept release; none: no ver.txt
    std::optional<std::string> target;  // set at the commit
  };
  struct Restored {
    std::optional<std::string> version;  // the version line storage records now
    int filesPutBack = 0;
    std::vector<std::string> notVouched;  // touched paths the manifest no longer vouches for
  };

  explicit ReleaseBackup(StateFiles storage) : storage_(std::move(storage)) {}

  // The record, or nothing when there is no backup (or an unreadable one).
  std::optional<Record> ReadRecord();
  // Before an update of the release storage records now (`base`, held as `baseManifest`)
  // replaces anything: a backup of another base is removed and one of this base begun,
  // and `paths` (the manifest paths it may replace) are added to it. Durable when it
  // returns.
  void Begin(const std::optional<std::string>& base, const ResMap& baseManifest,
             const std::vector<std::string>& paths);
  // Before a new file takes the place of `namePath`: moves the file there into the backup,
  // unless the backup already holds the base's copy. With `onlyWithMd5`, only a file with
  // that digest is kept. Whether it moved a file.
  bool Keep(const std::string& namePath,
            std::optional<std::string_view> onlyWithMd5 = std::nullopt);
  // At the commit, before the version is recorded: the kept files are the release before
  // `target`.
  void SetTarget(const std::string& target);
  // The base release's manifest (empty when there is no backup).
  ResMap BaseManifest();
  // Whether the kept files are the release before `current` (storage's version line).
  bool HoldsReleaseBefore(const std::optional<std::string>& current);
  // Puts the base release back: its files, its manifest, its version; then removes the
  // backup. Safe to run again after a crash part way.
  Restored Restore();
  // Removes the backup, record first.
  void Discard();

  // The kept copy of `namePath`, relative to storage.
  static std::string KeptPathOf(std::string_view namePath) {
    return std::string(kFilesFolder) + std::string(namePath);
  }

 private:
  std::vector<std::string> Paths();
  void WriteRecord(const Record& record);

  StateFiles storage_;
};

// The versions that were rolled back: the update pass does not install them again.
class RolledBackVersions {
 public:
  static constexpr std::string_view kName = "rollback/rolledback.txt";
  // The list remembers this many, the latest last.
  static constexpr size_t kKept = 16;

  explicit RolledBackVersions(StateFiles storage) : storage_(std::move(storage)) {}
  bool Contains(std::string_view version);
  // Durable when it returns.
  void Add(const std::string& version);

 private:
  std::vector<std::string> Read();
  StateFiles storage_;
};

// A manifest's lines for `map`, in its order.
std::string ManifestText(const ResMap& map);

}  // namespace hotlaunch::update
