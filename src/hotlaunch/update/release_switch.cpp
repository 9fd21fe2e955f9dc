#include "hotlaunch/update/release_switch.h"

#include <set>
#include <stdexcept>

#include "hotlaunch/update/manifest_lines.h"
#include "hotlaunch/update/release_statement.h"
#include "hotlaunch/update/rollback.h"
#include "hotlaunch/update/storage_paths.h"

namespace hotlaunch::update {

std::optional<ReleaseSwitch::Plan> ReleaseSwitch::Pending() {
  std::optional<std::string> text = storage_.Read(kJournalName);
  if (!text) return std::nullopt;
  Plan plan;
  bool named = false, ended = false;
  std::string_view rest = *text;
  while (!rest.empty() && !ended) {
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.rfind("version ", 0) == 0) {
      plan.version = std::string(line.substr(8));
      named = true;
    } else if (line == "keep") {
      plan.keepReplaced = true;
    } else if (line.rfind("file ", 0) == 0) {
      // The journal is the launcher's own, but storage is not out of reach: a path that
      // leaves it is never moved.
      if (IsStoragePath(line.substr(5))) plan.files.emplace_back(line.substr(5));
    } else if (line == "end") {
      ended = true;
    }
  }
  if (!named || !ended) return std::nullopt;
  return plan;
}

void ReleaseSwitch::Begin(const Plan& plan) {
  // Every folder a move needs exists, durably, before the journal: a file moved into a
  // folder whose own name a power loss took would be gone with it.
  std::set<std::string> folders = {storage_.PathOf(kFolder)};
  for (const std::string& path : plan.files) {
    folders.insert(platform::FolderOf(storage_.PathOf(path)));
    folders.insert(platform::FolderOf(storage_.PathOf(std::string(kReplacedFolder) + path)));
    if (plan.keepReplaced)
      folders.insert(platform::FolderOf(storage_.PathOf(ReleaseBackup::KeptPathOf(path))));
  }
  for (const std::string& folder : folders) storage_.files().CreateFolders(folder);
  // One flush makes the staged files, their manifest and those folders durable.
  storage_.SyncDisk();
  std::string text = "version " + plan.version + "\n";
  if (plan.keepReplaced) text += "keep\n";
  for (const std::string& path : plan.files) text += "file " + path + "\n";
  text += "end\n";
  storage_.Write(kJournalName, text);
}

ReleaseSwitch::Completed ReleaseSwitch::Complete() {
  const std::optional<Plan> plan = Pending();
  if (!plan) throw std::runtime_error("no switch is under way in " + storage_.PathOf(kFolder));
  platform::FileSystem& files = storage_.files();
  Completed done{plan->version, 0, {}};
  ReleaseBackup backup(storage_);
  // Only what the release being replaced lists is kept: a rollback removes the rest.
  std::optional<ResMap> keepable;
  if (plan->keepReplaced) keepable = backup.BaseManifest();
  // The files still to move (a switch cut part way has moved some).
  std::vector<std::string> toMove;
  for (const std::string& path : plan->files) {
    if (!files.FileExists(storage_.PathOf(StagedPathOf(path)))) continue;
    if (std::optional<std::string> link = storage_.LinkOnTheWay(path)) {
      done.skipped.push_back(*link + " is a symbolic link; " + path + " is not moved through it");
      continue;
    }
    toMove.push_back(path);
  }
  // The copies to keep are kept first, durably: a power loss may keep a later rename and
  // lose an earlier one, and a new file moved over an old one whose keeping was lost would
  // leave nothing to go back to.
  if (keepable) {
    bool kept = false;
    for (const std::string& path : toMove)
      if (keepable->Find(path)) kept = backup.Keep(path) || kept;
    if (kept) storage_.SyncDisk();
  }
  for (const std::string& path : toMove) {
    // Two manifest lines may name one file ("d/x" and "d/./x"): the first moved it.
    const std::string staged = storage_.PathOf(StagedPathOf(path));
    if (!files.FileExists(staged)) continue;
    // An old file not kept is moved aside rather than renamed over: freeing it is left for
    // RemoveLeftovers. A power loss may keep either move without the other; the next
    // launch's completion ends with the new file in place whichever it kept.
    const std::string target = storage_.PathOf(path);
    if (files.FileExists(target))
      files.MoveFile(target, storage_.PathOf(std::string(kReplacedFolder) + path));
    files.MoveFile(staged, target);
    ++done.moved;
  }
  if (storage_.Exists(kManifestName)) storage_.Promote(kManifestName, StateNames::kLocalList);
  if (storage_.Exists(kStatementName))
    storage_.Promote(kStatementName, ReleaseStatement::kLocalName);
  // Every move is durable before the records vouch for the new release.
  storage_.SyncDisk();
  if (plan->keepReplaced) backup.SetTarget(plan->version);
  storage_.Write(StateNames::kLocalVersion, plan->version + "\n");
  // The release is switched; what is left goes. The journal's removal is made durable: a
  // journal that came back after a power loss would move the files a later pass stages.
  storage_.Remove(StateNames::kTempList);
  storage_.Remove(kJournalName);
  files.SyncFolder(storage_.PathOf(kFolder));
  return done;
}

void ReleaseSwitch::RemoveLeftovers() {
  if (Pending()) return;
  storage_.files().RemoveFolder(storage_.PathOf(kFolder));
}

void ReleaseSwitch::Clear() {
  storage_.Remove(StateNames::kTempList);
  storage_.files().RemoveFolder(storage_.PathOf(kFolder));
}

}  // namespace hotlaunch::update
