/*
 * Writes and reads release folders under the content root. A Draft fills a staging folder beside
 * the finished releases: Place puts each file there through the shared store, and Commit adds
 * release.json and renames the whole folder to its id. Find and List read the finished folders
 * back; they and Draft pass each id through ReleaseIdRefusal before using it. Files must be placed
 * before Commit, since afterwards the staging folder has moved.
 */
#include "tools/hotlaunch/release_tree.h"

#include <stdlib.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/portable/files.h"

namespace hotlaunch::tools {

namespace fs = std::filesystem;

std::string ReleaseInfo::ToJson() const {
  platform::JsonValue j;
  j.Add("id", id);
  j.Add("version", version);
  j.Add("serial", serial);
  j.Add("product", product);
  j.Add("agent", agent);
  j.Add("published", published);
  j.Add("files", files);
  j.Add("bytes", bytes);
  if (!from.empty()) j.Add("from", from);
  return platform::WriteJson(j) + "\n";
}

ReleaseInfo ReleaseInfo::Parse(const std::string& text) {
  platform::JsonValue j = platform::ParseJson(text, {8, 64});
  if (!j.IsObject()) throw std::runtime_error("not a JSON object");
  ReleaseInfo info;
  // A required name that is missing or no string throws; an optional one keeps its empty default.
  auto str = [&](const char* name, std::string& out, bool required) {
    const platform::JsonValue* v = j.Find(name);
    if (v && v->IsString())
      out = v->AsString();
    else if (required)
      throw std::runtime_error(std::string("no text \"") + name + "\"");
  };
  auto num = [&](const char* name, int64_t& out) {
    const platform::JsonValue* v = j.Find(name);
    if (v && !v->GetInt64(out))
      throw std::runtime_error(std::string("\"") + name + "\" is no integer");
  };
  str("id", info.id, true);
  str("version", info.version, true);
  str("product", info.product, false);
  str("agent", info.agent, false);
  str("from", info.from, false);
  num("serial", info.serial);
  num("published", info.published);
  int64_t files = 0;
  num("files", files);
  info.files = static_cast<int>(files);
  num("bytes", info.bytes);
  return info;
}

std::string ReleaseIdRefusal(const std::string& id) {
  if (id.empty() || id.size() > 64) return "a release id is 1 to 64 characters";
  // Barring a leading dot keeps "..", ".files" and the ".draft-" folders from being taken for
  // releases.
  if (id.front() == '.' || id.front() == '-') return "a release id does not start with . or -";
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      return "a release id holds only letters, digits, '.', '_' and '-'";
  return {};
}

ReleaseTree::ReleaseTree(const fs::path& contentRoot) : releases_(contentRoot / kFolder) {}

std::string ReleaseTree::ContentOf(const std::string& id) const {
  return (FolderOf(id) / "StreamingAssets").string() + "/";
}

bool ReleaseTree::Exists(const std::string& id) const {
  std::error_code ec;
  return fs::exists(FolderOf(id), ec);
}

// A refused id, an unreadable or malformed release.json and one naming another id all come back as
// no release.
std::optional<ReleaseInfo> ReleaseTree::Find(const std::string& id) const {
  if (!ReleaseIdRefusal(id).empty()) return std::nullopt;
  std::optional<std::string> text = platform::ReadFile((FolderOf(id) / kInfo).string());
  if (!text) return std::nullopt;
  try {
    ReleaseInfo info = ReleaseInfo::Parse(*text);
    if (info.id != id) return std::nullopt;
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ReleaseInfo> ReleaseTree::List() const {
  std::vector<ReleaseInfo> releases;
  std::error_code ec;
  // With ec, a releases folder that cannot be opened gives an empty list rather than an exception.
  for (const auto& entry : fs::directory_iterator(releases_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory() || !ReleaseIdRefusal(name).empty()) continue;
    if (std::optional<ReleaseInfo> info = Find(name)) releases.push_back(std::move(*info));
  }
  // The id breaks ties, so the order does not depend on how the directory was read.
  std::sort(releases.begin(), releases.end(), [](const ReleaseInfo& a, const ReleaseInfo& b) {
    return std::tie(a.serial, a.published, a.id) < std::tie(b.serial, b.published, b.id);
  });
  return releases;
}

// Keeps a reference to the tree, which has to outlive the draft.
ReleaseTree::Draft::Draft(const ReleaseTree& tree, const std::string& id) : tree_(tree), id_(id) {
  if (std::string why = ReleaseIdRefusal(id); !why.empty())
    throw std::runtime_error("release id \"" + id + "\": " + why);
  if (tree.Exists(id))
    throw std::runtime_error("release " + id + " exists (" + tree.FolderOf(id).string() +
                             "): a release folder is never written again; publish under a new id");
  platform::CreateFolders((tree.releases_ / kStore).string());
  // Beside its place, under a name no release can have; renamed into place when whole.
  std::string pattern = (tree.releases_ / (".draft-" + id + "-XXXXXX")).string();
  // mkdtemp writes the name it made over the X's, so two drafts of one id get separate folders.
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot create a folder in " + tree.releases_.string());
  staging_ = pattern;
  platform::CreateFolders(Content());
}

// Removes the staging folder alone and ignores errors; files that Place added to the store stay
// there.
ReleaseTree::Draft::~Draft() {
  if (committed_) return;
  std::error_code ec;
  fs::remove_all(staging_, ec);
}

std::string ReleaseTree::Draft::Content() const {
  return (staging_ / "StreamingAssets").string() + "/";
}

// The caller vouches for sha256: nothing here hashes the source, and a stored file of that name is
// used in place of it.
void ReleaseTree::Draft::Place(const fs::path& source, const std::string& sha256,
                               const std::string& relativePath) {
  const fs::path stored = tree_.releases_ / kStore / sha256;
  std::error_code ec;
  if (!fs::exists(stored, ec)) {
    // Copied under a temporary name first, so an interrupted copy is not mistaken for the stored
    // file next time.
    const std::string temp = stored.string() + ".publishing";
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("cannot write " + temp + ": " + ec.message());
    platform::MoveFile(temp, stored.string());
  }
  const std::string target = Content() + relativePath;
  platform::CreateFolders(platform::FolderOf(target));
  // A link shares its bytes with the store, so changing either in place would change each release
  // linked to it.
  fs::create_hard_link(stored, target, ec);
  if (!ec) return;
  // A file system without links (or a store on another one): a copy of its own.
  ec.clear();
  fs::copy_file(stored, target, fs::copy_options::overwrite_existing, ec);
  if (ec) throw std::runtime_error("cannot write " + target + ": " + ec.message());
}

// info.id has to match the draft's id, otherwise Find rejects the release once it is in place.
void ReleaseTree::Draft::Commit(const ReleaseInfo& info) {
  platform::WriteFileAtomically((staging_ / kInfo).string(), info.ToJson());
  platform::HostFileSystem().SyncFolder(staging_.string());
  std::error_code ec;
  // rename(2) onto an existing folder that is not empty fails: a release that appeared
  // meanwhile is not replaced.
  fs::rename(staging_, tree_.FolderOf(id_), ec);
  if (ec)
    throw std::runtime_error("cannot put release " + id_ + " in place (" +
                             tree_.FolderOf(id_).string() + "): " + ec.message());
  // Set before the last sync: the folder has already moved, so the destructor has nothing to clean
  // up even if the sync throws.
  committed_ = true;
  platform::HostFileSystem().SyncFolder(tree_.releases_.string());
}

}  // namespace hotlaunch::tools
