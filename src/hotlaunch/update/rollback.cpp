// The folder of replaced files, and the versions that were rolled back.
#include "hotlaunch/update/rollback.h"

#include <algorithm>
#include <set>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/manifest_lines.h"
#include "hotlaunch/update/storage_paths.h"

namespace hotlaunch::update {

namespace {
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    // A torn last line (a crash while it was appended) counts for nothing.
    if (lf == std::string_view::npos) break;
    if (lf > 0) lines.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool HasDigest(platform::FileSystem& files, const std::string& path, std::string_view md5) {
  return Verify(files, path, Expected{std::string(md5), std::nullopt}).empty();
}
}  // namespace

std::string ManifestText(const ResMap& map) {
  std::string text;
  for (const auto& [path, entry] : map)
    text += "{'" + path + "','" + entry.md5 + "','" + std::to_string(entry.size) + "'}\n";
  return text;
}

std::optional<ReleaseBackup::Record> ReleaseBackup::ReadRecord() {
  std::optional<std::string> text = storage_.Read(kRecordName);
  if (!text) return std::nullopt;
  Record record;
  bool hasBase = false;
  for (const std::string& line : Lines(*text)) {
    if (line == "base-none") {
      hasBase = true;
    } else if (line.rfind("base ", 0) == 0) {
      record.base = line.substr(5);
      hasBase = true;
    } else if (line.rfind("target ", 0) == 0) {
      record.target = line.substr(7);
    }
  }
  if (!hasBase) return std::nullopt;
  return record;
}

void ReleaseBackup::WriteRecord(const Record& record) {
  std::string text = record.base ? "base " + *record.base + "\n" : "base-none\n";
  if (record.target) text += "target " + *record.target + "\n";
  storage_.Write(kRecordName, text);
}

std::vector<std::string> ReleaseBackup::Paths() {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (std::string& path : Lines(storage_.Read(kPathsName).value_or("")))
    if (IsStoragePath(path) && seen.insert(path).second) paths.push_back(std::move(path));
  return paths;
}

void ReleaseBackup::Begin(const std::optional<std::string>& base, const ResMap& baseManifest,
                          const std::vector<std::string>& paths) {
  std::optional<Record> record = ReadRecord();
  if (!record || record->base != base) {
    // Another release's backup (or none): the kept files no longer lead back to what
    // storage holds now.
    Discard();
    storage_.Write(kManifestName, ManifestText(baseManifest));
    // The base's signed statement goes back with it, or its bundles would not run again.
    if (std::optional<std::string> statement = storage_.Read(ReleaseStatement::kLocalName))
      storage_.Write(kStatementName, *statement);
    WriteRecord({base, std::nullopt});
  }
  // The list is written whole, what a backup of this base listed before and the new paths
  // after it: appended to, it could end in a line a power loss tore, and the first new path
  // would be lost in it (its kept copy then never put back).
  std::vector<std::string> all = Paths();
  std::set<std::string> listed(all.begin(), all.end());
  for (const std::string& path : paths)
    if (listed.insert(path).second) all.push_back(path);
  std::string lines;
  for (const std::string& path : all) lines += path + "\n";
  storage_.Write(kPathsName, lines);
  // The folder's own name, made by the first write above.
  storage_.SyncNames();
}

bool ReleaseBackup::Keep(const std::string& namePath, std::optional<std::string_view> onlyWithMd5) {
  platform::FileSystem& files = storage_.files();
  const std::string kept = storage_.PathOf(KeptPathOf(namePath));
  const std::string current = storage_.PathOf(namePath);
  if (files.FileExists(kept) || !files.FileExists(current)) return false;
  if (onlyWithMd5 && !HasDigest(files, current, *onlyWithMd5)) return false;
  files.CreateFolders(platform::FolderOf(kept));
  files.MoveFile(current, kept);
  return true;
}

void ReleaseBackup::SetTarget(const std::string& target) {
  std::optional<Record> record = ReadRecord();
  if (!record) return;
  record->target = target;
  WriteRecord(*record);
}

ResMap ReleaseBackup::BaseManifest() {
  ResMap manifest;
  ReadManifestLines(storage_.Read(kManifestName).value_or(""), manifest);
  return manifest;
}

bool ReleaseBackup::HoldsReleaseBefore(const std::optional<std::string>& current) {
  std::optional<Record> record = ReadRecord();
  return record && record->target && current && *record->target == *current &&
         storage_.Exists(kManifestName);
}

ReleaseBackup::Restored ReleaseBackup::Restore() {
  platform::FileSystem& files = storage_.files();
  const std::optional<Record> record = ReadRecord();
  if (!record) throw std::runtime_error("no release is kept in " + storage_.PathOf(kFolder));
  if (!storage_.Exists(kManifestName))
    throw std::runtime_error(storage_.PathOf(kManifestName) + " is missing");
  const ResMap manifest = BaseManifest();

  Restored restored;
  std::vector<std::string> paths = Paths();
  // A path through a link (one that appeared after the update) is left alone: whatever lies
  // behind the link is not storage's. The base manifest stops vouching for it.
  std::erase_if(paths, [&](const std::string& path) {
    std::optional<std::string> link = storage_.LinkOnTheWay(path);
    if (!link) link = storage_.LinkOnTheWay(KeptPathOf(path));
    if (!link) return false;
    platform::LogWarning("rollback: " + *link + " is a symbolic link; " + path +
                         " is neither put back nor deleted through it");
    if (manifest.Find(path)) restored.notVouched.push_back(path);
    return true;
  });
  for (const std::string& path : paths) {
    const std::string kept = storage_.PathOf(KeptPathOf(path));
    if (!files.FileExists(kept)) continue;
    const std::string target = storage_.PathOf(path);
    files.CreateFolders(platform::FolderOf(target));
    files.MoveFile(kept, target);
    ++restored.filesPutBack;
  }
  // What the base manifest vouches for must be what storage holds: a file whose kept copy
  // did not survive is removed (the package's copy, if any, serves again) and its line
  // dropped, so the next update fetches it.
  for (const std::string& path : paths) {
    const std::string target = storage_.PathOf(path);
    const ResInfo* entry = manifest.Find(path);
    if (entry && HasDigest(files, target, entry->md5)) continue;
    files.DeleteFile(target);
    if (entry) restored.notVouched.push_back(path);
  }
  ResMap vouched;
  for (const auto& [path, entry] : manifest)
    if (std::find(restored.notVouched.begin(), restored.notVouched.end(), path) ==
        restored.notVouched.end())
      vouched.Set(path, entry);
  storage_.Write(StateNames::kLocalList, ManifestText(vouched));
  if (std::optional<std::string> statement = storage_.Read(kStatementName))
    storage_.Write(ReleaseStatement::kLocalName, *statement);
  else
    storage_.Remove(ReleaseStatement::kLocalName);
  if (record->base)
    storage_.Write(StateNames::kLocalVersion, *record->base + "\n");
  else
    storage_.Remove(StateNames::kLocalVersion);
  // An unfinished update of the rolled-back release has nothing left to resume.
  // Nor has what it staged.
  storage_.Remove(StateNames::kTempList);
  storage_.files().RemoveFolder(storage_.PathOf(StateNames::kStagingFolder));
  storage_.Remove(StateNames::kServerList);
  storage_.SyncDisk();
  Discard();
  restored.version = record->base;
  return restored;
}

void ReleaseBackup::Discard() {
  platform::FileSystem& files = storage_.files();
  if (storage_.Exists(kRecordName)) {
    storage_.Remove(kRecordName);
    files.SyncFolder(storage_.PathOf(kFolder));
  }
  const std::vector<std::string> paths = Paths();
  for (const std::string& path : paths)
    if (!storage_.LinkOnTheWay(KeptPathOf(path)))
      files.DeleteFile(storage_.PathOf(KeptPathOf(path)));
  // Gone for good before a new backup begins: a kept copy that came back after a power
  // loss would be taken for the new base's. The list of kept paths goes only after that:
  // lost first, it would leave a kept copy that no later discard knows of.
  if (!paths.empty()) storage_.SyncDisk();
  storage_.Remove(kManifestName);
  storage_.Remove(kStatementName);
  storage_.Remove(kPathsName);
}

bool RolledBackVersions::Contains(std::string_view version) {
  std::vector<std::string> versions = Read();
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

void RolledBackVersions::Add(const std::string& version) {
  std::vector<std::string> versions = Read();
  versions.erase(std::remove(versions.begin(), versions.end(), version), versions.end());
  versions.push_back(version);
  if (versions.size() > kKept)
    versions.erase(versions.begin(), versions.end() - static_cast<std::ptrdiff_t>(kKept));
  std::string text;
  for (const std::string& v : versions) text += v + "\n";
  storage_.Write(kName, text);
}

std::vector<std::string> RolledBackVersions::Read() {
  return Lines(storage_.Read(kName).value_or(""));
}

}  // namespace hotlaunch::update
