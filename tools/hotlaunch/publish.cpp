#include "tools/hotlaunch/publish.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <stdlib.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "hotlaunch/launcher/aes_manager.h"
#include "hotlaunch/launcher/load_dll.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/patch.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/update/pack_index.h"
#include "hotlaunch/update/patches.h"
#include "hotlaunch/update/release_statement.h"
#include "hotlaunch/update/update_pass.h"
#include "tools/hotlaunch/game_bundles.h"
#include "tools/hotlaunch/packs.h"
#include "tools/hotlaunch/release_tree.h"
#include "tools/hotlaunch/terminal_text.h"

namespace hotlaunch::tools {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPatchBase = "patchbase";
// Where --unsigned puts the tree's statement: no launcher reads it, publish reads its serial.
constexpr const char* kRetiredStatement = "updaterelease.retired.json";

struct Entry {
  std::string path;  // relative, "/" separated
  fs::path source;
  std::string shown;  // where it comes from, as messages name it
  std::string md5;
  int64_t size;
  std::string sha256;  // only for a signed release
};

// The file's MD5, and its SHA-256 when `sha256` is given, from one read.
std::string Md5OfFile(const fs::path& file, std::string* sha256 = nullptr) {
  platform::Md5 md5;
  std::optional<platform::Sha256> sha;
  if (sha256) sha.emplace();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PublishError("cannot read " + file.string());
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    md5.Update(buffer.data(), static_cast<size_t>(in.gcount()));
    if (sha) sha->Update(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw PublishError("cannot read " + file.string());
  if (sha) *sha256 = sha->FinishHex();
  return md5.FinishHex();
}

// Copies beside the target and renames, so a host serving the tree never shows half a file.
void CopyAtomically(const fs::path& from, const std::string& to) {
  platform::CreateFolders(platform::FolderOf(to));
  const std::string temp = to + ".publishing";
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) throw PublishError("cannot write " + temp + ": " + ec.message());
  platform::MoveFile(temp, to);
}

std::map<std::string, std::string> ReadManifestDigests(const std::string& file) {
  std::map<std::string, std::string> digests;
  std::optional<std::string> text = platform::ReadFile(file);
  if (!text) return digests;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    // {'path','md5','size'}
    if (line.size() < 8 || line.front() != '{') continue;
    size_t a = line.find("','");
    size_t b = a == std::string_view::npos ? a : line.find("','", a + 3);
    if (b == std::string_view::npos) continue;
    digests[std::string(line.substr(2, a - 2))] = std::string(line.substr(a + 3, b - a - 3));
  }
  return digests;
}

// The side folder of earlier releases: their manifests, the list of them, their files by MD5.
struct PatchBase {
  std::string root;  // "<out>/patchbase/"
  std::string ReleasesFile() const { return root + "releases.txt"; }
  std::string ManifestOf(const std::string& version) const { return root + version + ".txt"; }
  std::string FileOf(const std::string& md5) const { return root + "files/" + md5; }

  std::vector<std::string> Releases() const {
    std::vector<std::string> releases;
    std::string text = platform::ReadFile(ReleasesFile()).value_or("");
    for (size_t start = 0; start < text.size();) {
      size_t lf = text.find('\n', start);
      if (lf == std::string::npos) break;
      if (lf > start) releases.push_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    return releases;
  }
  void Add(const std::string& version, const std::string& manifest,
           const std::map<std::string, fs::path>& filesByMd5, int keep) {
    for (const auto& [md5, source] : filesByMd5)
      if (!platform::FileExists(FileOf(md5))) CopyAtomically(source, FileOf(md5));
    platform::WriteFileAtomically(ManifestOf(version), manifest);
    std::vector<std::string> releases = Releases();
    releases.erase(std::remove(releases.begin(), releases.end(), version), releases.end());
    releases.push_back(version);
    while (static_cast<int>(releases.size()) > keep) {
      platform::DeleteFile(ManifestOf(releases.front()));
      releases.erase(releases.begin());
    }
    std::string text;
    for (const std::string& r : releases) text += r + "\n";
    platform::WriteFileAtomically(ReleasesFile(), text);
    // Files no kept release lists go.
    std::set<std::string> referenced;
    for (const std::string& r : releases)
      for (const auto& [path, md5] : ReadManifestDigests(ManifestOf(r))) referenced.insert(md5);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "files", ec))
      if (!referenced.count(e.path().filename().string())) fs::remove(e.path(), ec);
  }
};

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> ReadSigningKeys(const PublishOptions& options) {
  if (options.expiresInDays && options.signKeyFiles.empty())
    throw PublishError("an expiry needs a signed release: give --sign-key too");
  if ((!options.product.empty() || !options.agent.empty()) && options.signKeyFiles.empty())
    throw PublishError(
        "--product and --agent name what a signed release is for: give --sign-key too");
  if (options.expiresInDays && !(*options.expiresInDays > 0 && *options.expiresInDays <= 36500))
    throw PublishError("the expiry must be more than 0 and at most 36500 days");
  std::vector<std::string> keys;
  for (const std::string& file : options.signKeyFiles) {
    std::optional<std::string> pem = platform::ReadFile(file);
    if (!pem) throw PublishError("cannot read the signing key " + file);
    try {
      platform::Ed25519PublicPemOf(*pem);
    } catch (const platform::KeyError& e) {
      throw PublishError(file + ": " + e.what());
    }
    keys.push_back(std::move(*pem));
  }
  return keys;
}

// The serial of the statement the tree holds from the previous signed publish, and the
// SHA-256 of the manifest it signed; nothing when the tree holds none.
std::optional<update::ReleaseStatement> PreviousStatement(const std::string& out) {
  std::string file = out + std::string(update::ReleaseStatement::kServerName);
  std::optional<std::string> text = platform::ReadFile(file);
  // A tree gone unsigned kept its last statement aside: signed again, it goes on above the
  // serial devices took from it.
  if (!text) text = platform::ReadFile(file = out + kRetiredStatement);
  if (!text) return std::nullopt;
  try {
    return update::ReleaseStatement::ReadUnchecked(*text);
  } catch (const update::StatementError& e) {
    // Starting the serials again would make every device that took a release from this
    // tree refuse the next ones.
    throw PublishError(file + " cannot be read (" + e.what() +
                       "); its serial is needed so that the next one is higher. Remove it only "
                       "if no device has taken a signed release from this tree");
  }
}

// The folder whose statement has the highest serial under the content root: its single
// tree's or one of its releases'. A device may have taken any of them, so the next serial
// must pass them all.
std::string HighestStatementFolder(const fs::path& root) {
  std::string folder = root.string() + "/";
  int64_t highest = 0;
  if (std::optional<std::string> text =
          platform::ReadFile(folder + std::string(update::ReleaseStatement::kServerName))) {
    try {
      highest = update::ReleaseStatement::ReadUnchecked(*text).serial;
    } catch (const update::StatementError&) {
      return folder;  // PreviousStatement says why it cannot be read
    }
  }
  const ReleaseTree tree(root);
  for (const ReleaseInfo& r : tree.List())
    if (r.serial > highest) {
      highest = r.serial;
      folder = tree.ContentOf(r.id);
    }
  return folder;
}

// The game and agent the tree's releases are for: as given, else as the tree's previous
// statement names them. A tree serves one game (and one agent when it names one): its
// serials count for it alone.
void ResolveTarget(const std::string& out, const PublishOptions& options,
                   const std::optional<update::ReleaseStatement>& previous,
                   PublishSummary& summary) {
  const std::string file = out + std::string(update::ReleaseStatement::kServerName);
  summary.product = options.product.empty() && previous ? previous->product : options.product;
  summary.agent = options.agent.empty() && previous ? previous->agent : options.agent;
  if (summary.product.empty())
    throw PublishError(
        "a signed release names the game it is for: give --product with the ProductID of the "
        "game's build record (GameVersion.json)" +
        std::string(previous ? "; " + file + " names none (an older publish)" : ""));
  if (previous && !previous->product.empty() && previous->product != summary.product)
    throw PublishError(file + " holds releases of the game \"" + previous->product + "\", not \"" +
                       summary.product + "\": publish each game to a tree of its own");
  if (previous && !previous->product.empty() && previous->agent != summary.agent)
    throw PublishError(file + " holds releases for " +
                       (previous->agent.empty() ? std::string("every agent")
                                                : "the agent \"" + previous->agent + "\"") +
                       ", not for " +
                       (summary.agent.empty() ? std::string("every agent")
                                              : "the agent \"" + summary.agent + "\"") +
                       ": publish each to a tree of its own");
}

void WriteStatement(const std::string& out, const std::vector<Entry>& entries,
                    const std::string& manifest, const std::string& webList,
                    const std::vector<std::string>& keys,
                    const std::optional<update::ReleaseStatement>& previous,
                    const PublishOptions& options, PublishSummary& summary) {
  update::ReleaseStatement s;
  s.version = summary.version;
  s.product = summary.product;
  s.agent = summary.agent;
  s.manifest = {platform::Sha256Hex(manifest), static_cast<int64_t>(manifest.size())};
  s.webListName = "dllfiles.txt_" + summary.version;
  s.webList = {platform::Sha256Hex(webList), static_cast<int64_t>(webList.size())};
  for (const Entry& e : entries) s.files[e.path] = {e.sha256, e.size};
  // A new serial for each new manifest; the same one when only the signature or the
  // expiry is renewed.
  s.serial = !previous                                        ? 1
             : previous->manifest.sha256 != s.manifest.sha256 ? previous->serial + 1
                                                              : previous->serial;
  s.published = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (options.expiresInDays)
    s.expires = s.published + static_cast<int64_t>(*options.expiresInDays * 86400);
  platform::WriteFileAtomically(out + std::string(update::ReleaseStatement::kServerName),
                                s.Sign(keys));
  summary.serial = s.serial;
  for (const std::string& pem : keys)
    summary.keyIds.push_back(
        platform::Ed25519PublicKey::Parse(platform::Ed25519PublicPemOf(pem)).Id());
}
}  // namespace

std::string RefusalOf(const std::string& path) {
  if (!launcher::LoadDll::IsStoragePath(path))
    return "not a plain relative path (absolute, \"..\", a backslash, a drive or scheme prefix, or "
           "a control character); the update pass would refuse it";
  if (path.find_first_of(",'") != std::string::npos)
    return "commas and apostrophes cannot stand in a manifest line";
  // A phone's storage names files in UTF-8, and so does the signed statement's JSON.
  if (!IsUtf8(path)) return "not UTF-8 text";
  // The names the update pass skips: the launcher's own files in storage, files being
  // written.
  if (std::string_view why = update::UpdatePass::ReservedNameReason(path); !why.empty())
    return std::string(why);
  // The names of the content tree's own patch files.
  if (path == update::PatchIndex::kName) return "the patch index has this name";
  if (path == update::PackIndex::kName) return "the pack index has this name";
  if (path == kPatchBase || path.rfind(std::string(kPatchBase) + "/", 0) == 0)
    return "publish keeps earlier releases under this name";
  if (path == kRetiredStatement) return "publish keeps a tree's last statement under this name";
  if (size_t at = path.rfind(".patch."); at != std::string::npos && path.size() - at == 7 + 32)
    return "publish names patches this way";
  return {};
}

namespace {
// The files under `root`, at their paths relative to it; refusals collect every reason.
// Messages name each file as `shown` (the directory as given on the command line, so that
// every path in them is relative to the same place) followed by its relative path.
void ScanTree(const fs::path& root, const fs::path& shown, std::vector<Entry>& entries,
              std::string& refusals) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw PublishError("cannot read " + root.string() + ": " + ec.message());
    // The link's own place, not its target's: a link may name bytes anywhere, and the
    // walk does not enter a linked folder, whose files would go missing without a word.
    std::string rel = it->path().lexically_relative(root).generic_string();
    const std::string where = (shown / rel).string();
    if (it->is_symlink()) {
      refusals += where + ": a symbolic link; publish takes only the tree's own files\n";
      continue;
    }
    if (it->is_directory()) continue;
    if (!it->is_regular_file()) {
      refusals += where + ": not a regular file\n";
      continue;
    }
    std::string why = RefusalOf(rel);
    int64_t size = static_cast<int64_t>(it->file_size());
    if (why.empty() && size == 0) why = "empty files cannot be delivered by the streaming download";
    if (why.empty() && size > INT32_MAX) why = "larger than a manifest size can hold (2 GiB)";
    if (!why.empty()) {
      refusals += where + ": " + why + "\n";
      continue;
    }
    entries.push_back({rel, it->path(), where, "", size, ""});
  }
  if (ec) throw PublishError("cannot read " + root.string() + ": " + ec.message());
}

// The name as storage that ignores letter case and Unicode normalisation sees it (a phone's
// shared storage, a FAT card, Apple's file systems): canonical caseless matching, that is
// NFD, case folding, NFD again.
std::string CaselessName(const std::string& path) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString name;
  if (U_SUCCESS(status)) name = nfd->normalize(icu::UnicodeString::fromUTF8(path), status);
  name.foldCase();
  if (U_SUCCESS(status)) name = nfd->normalize(name, status);
  if (U_FAILURE(status))
    throw PublishError("cannot compare names without letter case: " +
                       std::string(u_errorName(status)));
  std::string out;
  name.toUTF8String(out);
  return out;
}

// Names that one storage which ignores case and normalisation would take for one file,
// and files whose names such storage would take for a folder another path needs.
std::string CaselessCollisions(const std::vector<Entry>& entries) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const Entry& e : entries) {
    std::vector<std::string>& paths = byName[CaselessName(e.path)];
    if (paths.empty() || paths.back() != e.path) paths.push_back(e.path);  // twice: named above
  }
  std::string refusals;
  for (const auto& [name, paths] : byName) {
    if (paths.size() < 2) continue;
    std::string list;
    for (size_t i = 0; i < paths.size(); ++i)
      list += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
    refusals += list +
                ": one name where letter case and Unicode normalisation are ignored, as on a "
                "phone's shared storage, where each would overwrite the other\n";
  }
  for (const Entry& e : entries)
    for (size_t slash = e.path.find('/'); slash != std::string::npos;
         slash = e.path.find('/', slash + 1)) {
      auto file = byName.find(CaselessName(e.path.substr(0, slash)));
      if (file != byName.end())
        refusals += e.path + " needs a folder where " + file->second.front() +
                    " is a file, where letter case and Unicode normalisation are ignored\n";
    }
  return refusals;
}

// Whether one folder lies inside the other (or is it), part by part: "game" and "game-out"
// are neighbours.
bool Overlap(const fs::path& a, const fs::path& b) {
  const fs::path x = fs::absolute(a).lexically_normal();
  const fs::path y = fs::absolute(b).lexically_normal();
  auto i = x.begin(), j = y.begin();
  for (; i != x.end() && j != y.end(); ++i, ++j)
    if (*i != *j && !(i->empty() || j->empty())) return false;
  return true;
}

// A directory of its own under the system's temp directory, removed with this object.
struct Staging {
  fs::path dir;
  Staging() {
    std::string pattern = (fs::temp_directory_path() / "hotlaunch-publish-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw PublishError("cannot create a staging directory");
    dir = pattern;
  }
  ~Staging() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The release the content tree holds now, kept before publish replaces its files.
void KeepPreviousRelease(const std::string& out, const std::map<std::string, std::string>& manifest,
                         PatchBase& base, int keep) {
  std::optional<std::string> version = platform::ReadFile(out + "updatever.txt");
  std::optional<std::string> text = platform::ReadFile(out + "dllfiles.txt");
  if (!version || !text || manifest.empty()) return;
  const std::string line = version->substr(0, version->find_first_of("\r\n"));
  std::vector<std::string> releases = base.Releases();
  if (line.empty() || std::find(releases.begin(), releases.end(), line) != releases.end()) return;
  std::map<std::string, fs::path> filesByMd5;
  for (const auto& [path, md5] : manifest) {
    const std::string file = out + path;
    // Only bytes that are what the manifest says can be the reference of a patch.
    if (platform::FileExists(file) && Md5OfFile(file) == md5) filesByMd5.emplace(md5, file);
  }
  base.Add(line, *text, filesByMd5, keep);
}

// For each changed file, a patch from each kept release's copy of it; the patch index
// lists them. Stale patches of the previous index go.
void WritePatches(const std::string& out, const std::vector<Entry>& entries, const PatchBase& base,
                  int level, PublishSummary& summary) {
  const std::string indexFile = out + std::string(update::PatchIndex::kName);
  const update::PatchIndex oldIndex =
      update::PatchIndex::Parse(platform::ReadFile(indexFile).value_or(""));
  std::vector<std::map<std::string, std::string>> releases;
  for (const std::string& r : base.Releases())
    releases.push_back(ReadManifestDigests(base.ManifestOf(r)));
  std::string index;
  std::set<std::string> written;
  for (const Entry& e : entries) {
    std::set<std::string> done;
    std::optional<std::string> target;
    for (auto r = releases.rbegin(); r != releases.rend(); ++r) {
      auto old = r->find(e.path);
      if (old == r->end() || old->second == e.md5 || !done.insert(old->second).second) continue;
      std::optional<std::string> reference = platform::ReadFile(base.FileOf(old->second));
      if (!reference) continue;
      if (!target) target = platform::ReadWholeFile(e.source);
      std::string patch = platform::MakePatch(*reference, *target, level);
      if (static_cast<int64_t>(patch.size()) >= e.size) continue;  // no saving
      const std::string name = update::PatchFileName(e.path, old->second);
      platform::CreateFolders(platform::FolderOf(out + name));
      platform::WriteFileAtomically(out + name, patch);
      written.insert(name);
      index +=
          update::PatchIndex::Line({e.path, old->second, e.md5, static_cast<int64_t>(patch.size()),
                                    platform::Md5Hex(patch)});
      ++summary.patches;
      summary.patchBytes += static_cast<int64_t>(patch.size());
    }
  }
  platform::WriteFileAtomically(indexFile, index);
  for (const update::PatchInfo& stale : oldIndex.Entries()) {
    const std::string name = update::PatchFileName(stale.path, stale.oldMd5);
    if (!written.count(name) && update::UpdatePass::IsStoragePath(name))
      platform::DeleteFile(out + name);
  }
}

void WriteAppPackage(const std::string& out, const std::vector<Entry>& entries,
                     const std::string& packageDir) {
  for (const Entry& e : entries) CopyAtomically(out + e.path, packageDir + "/" + e.path);
  CopyAtomically(out + "dllfiles.txt", packageDir + "/dllfiles.txt");
}
}  // namespace

PublishSummary Publish(const PublishOptions& options,
                       const std::function<void(int, int)>& progress) {
  std::error_code ec;
  if (options.sourceDir.empty() && options.gameDir.empty())
    throw PublishError(
        "nothing to publish: give --game DIR (a game tree), --source DIR (content files) or both");
  std::vector<fs::path> roots;
  for (const std::string* dir : {&options.sourceDir, &options.gameDir}) {
    if (dir->empty()) continue;
    if (!fs::is_directory(*dir, ec)) throw PublishError(*dir + " is not a directory");
    roots.emplace_back(*dir);
  }
  const fs::path outRoot = fs::absolute(options.outDir);
  for (const std::string& other : {options.outDir, options.appPackageDir}) {
    if (other.empty()) continue;
    for (const fs::path& root : roots)
      if (Overlap(other, root))
        throw PublishError(other + " must lie outside " + root.string() +
                           ", and the other way round");
  }
  if (!options.appPackageDir.empty() && Overlap(options.appPackageDir, options.outDir))
    throw PublishError("the app package and the content tree must be separate directories");
  // The keys are read before anything is written: a wrong key file publishes nothing.
  const std::vector<std::string> signingKeys = ReadSigningKeys(options);
  const bool signing = !signingKeys.empty();

  std::vector<Entry> entries;
  std::string refusals;
  if (!options.sourceDir.empty()) ScanTree(options.sourceDir, options.sourceDir, entries, refusals);
  std::optional<Staging> staging;
  if (!options.gameDir.empty()) {
    const std::string key = options.aesKey.empty() ? launcher::AESManager::Key() : options.aesKey;
    const std::string iv = options.aesIv.empty() ? launcher::AESManager::IV() : options.aesIv;
    staging.emplace();
    std::map<std::string, std::string> bundles;
    try {
      bundles = BuildGameBundles(options.gameDir, key, iv);
    } catch (const PublishError& e) {
      refusals += std::string(e.what()) + "\n";  // listed with the other reasons
    }
    for (const auto& [name, bytes] : bundles) {
      const std::string file = (staging->dir / name).string();
      platform::CreateFolders(platform::FolderOf(file));
      platform::WriteFileAtomically(file, bytes);
    }
    const size_t first = entries.size();
    ScanTree(staging->dir, staging->dir, entries, refusals);
    for (size_t i = first; i < entries.size(); ++i)
      entries[i].shown = "the bundle built from " + options.gameDir;
    const fs::path content = fs::path(options.gameDir) / "content";
    if (fs::is_directory(content, ec)) ScanTree(content, content, entries, refusals);
  }
  if (entries.empty() && refusals.empty()) throw PublishError("the sources hold no files");
  // Every reason at once: the names refused above, and those of the accepted that collide.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].path == entries[i - 1].path)
      refusals += entries[i].path + ": comes from two sources, " + entries[i - 1].shown + " and " +
                  entries[i].shown + "\n";
  refusals += CaselessCollisions(entries);
  // The single tree shares its root with the release folders; it never writes into them.
  if (options.release.empty() && fs::is_directory(outRoot / ReleaseTree::kFolder, ec))
    for (const Entry& e : entries)
      if (e.path.rfind(std::string(ReleaseTree::kFolder) + "/", 0) == 0)
        refusals += e.shown + ": " + ReleaseTree::kFolder +
                    "/ of the content tree holds its release folders\n";
  if (!refusals.empty()) throw PublishError(refusals.substr(0, refusals.size() - 1));

  // Launchers built with releaseKeys take only signed releases: an unsigned one beside a
  // statement would be refused on every one of them, and each would keep what it has.
  const std::string statementFile =
      HighestStatementFolder(outRoot) + std::string(update::ReleaseStatement::kServerName);
  if (!signing && platform::FileExists(statementFile) && !options.unsignedFromNow)
    throw PublishError(
        statementFile +
        " holds a signed release, and launchers built with releaseKeys would refuse an "
        "unsigned one: publish with --sign-key, or with --unsigned to make the tree unsigned "
        "from now on (its statement is removed)");
  if (signing && options.unsignedFromNow)
    throw PublishError("--unsigned and --sign-key ask for opposite things: give one of them");

  platform::CreateFolders(outRoot.string());
  // A release of its own: written into a draft folder under releases/, compared with the
  // newest release before it, renamed into place at the end.
  const bool release = !options.release.empty();
  std::optional<ReleaseTree> tree;
  std::optional<ReleaseTree::Draft> draft;
  std::optional<ReleaseInfo> newest;
  if (release) {
    if (options.patchesFrom > 0 || options.packs)
      throw PublishError(
          "--patches-from and --packs write into one shared tree: not with --release");
    tree.emplace(outRoot);
    std::vector<ReleaseInfo> releases = tree->List();
    if (!releases.empty()) newest = releases.back();
    try {
      draft.emplace(*tree, options.release);
    } catch (const std::runtime_error& e) {
      throw PublishError(e.what());
    }
  }
  const std::string out = release ? draft->Content() : outRoot.string() + "/";
  const std::string previousOut = newest ? tree->ContentOf(newest->id) : out;
  const auto previous = ReadManifestDigests(previousOut + "dllfiles.txt");
  PatchBase patchBase{out + kPatchBase + "/"};
  if (options.patchesFrom > 0) KeepPreviousRelease(out, previous, patchBase, options.patchesFrom);
  // Read before any file is replaced: a tree whose statement cannot be read is not touched.
  std::optional<update::ReleaseStatement> previousStatement =
      signing ? PreviousStatement(HighestStatementFolder(outRoot)) : std::nullopt;
  // A new release folder, or a tree behind one of the releases, is a new release: its
  // serial is above every one before it.
  if (previousStatement && (release || HighestStatementFolder(outRoot) != out))
    previousStatement->manifest.sha256.clear();
  PublishSummary summary;
  if (signing) ResolveTarget(out, options, previousStatement, summary);
  auto lastProgress = std::chrono::steady_clock::now();
  std::string manifest;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    e.md5 = Md5OfFile(e.source, signing || release ? &e.sha256 : nullptr);
    auto old = previous.find(e.path);
    bool changed = old == previous.end() || old->second != e.md5 ||
                   !platform::FileExists(previousOut + e.path);
    if (release)
      draft->Place(e.source, e.sha256, e.path);
    else if (changed)
      CopyAtomically(e.source, out + e.path);
    if (changed) ++summary.changed;
    if (old == previous.end()) ++summary.added;
    manifest += "{'" + e.path + "','" + e.md5 + "','" + std::to_string(e.size) + "'}\n";
    summary.bytes += e.size;
    if (progress && std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(1)) {
      progress(static_cast<int>(i + 1), static_cast<int>(entries.size()));
      lastProgress = std::chrono::steady_clock::now();
    }
  }
  summary.files = static_cast<int>(entries.size());
  summary.removed = static_cast<int>(previous.size()) - (summary.files - summary.added);

  std::optional<std::string> oldManifest = platform::ReadFile(previousOut + "dllfiles.txt");
  std::optional<std::string> oldVersion = platform::ReadFile(previousOut + "updatever.txt");
  summary.manifestChanged = !oldManifest || *oldManifest != manifest || !oldVersion;
  // The version text names the manifest: it changes exactly when the manifest does.
  summary.version = platform::Md5Hex(manifest);

  // The web-build files: every bundle under its digest, the list naming them, its version.
  std::string webList;
  for (const Entry& e : entries) {
    if (!EndsWith(e.path, ".unity3d")) continue;
    const std::string copy = out + e.path + "_" + e.md5;
    if (release)
      draft->Place(e.source, e.sha256, e.path + "_" + e.md5);
    else if (!platform::FileExists(copy))
      CopyAtomically(e.source, copy);
    webList += "{" + e.path + "," + e.md5 + "}\n";
  }
  if (options.patchesFrom > 0) {
    WritePatches(out, entries, patchBase, options.patchLevel, summary);
    std::map<std::string, fs::path> filesByMd5;
    for (const Entry& e : entries) filesByMd5.emplace(e.md5, e.source);
    patchBase.Add(summary.version, manifest, filesByMd5, options.patchesFrom);
  } else {
    platform::DeleteFile(out + std::string(update::PatchIndex::kName));
  }
  if (options.packs) {
    std::vector<PackSource> packed;
    for (const Entry& e : entries) packed.push_back({e.path, e.md5, e.size, out + e.path});
    const PackSummary p = WritePacks(out, packed, summary.version);
    summary.packs = p.packs;
    summary.packedFiles = p.files;
  } else {
    RemovePacks(out);
  }
  platform::WriteFileAtomically(out + "dllfiles.txt_" + summary.version, webList);
  // The statement before either version file: a host never shows a version without it.
  if (signing) {
    WriteStatement(out, entries, manifest, webList, signingKeys, previousStatement, options,
                   summary);
  } else if (options.unsignedFromNow &&
             platform::FileExists(out + std::string(update::ReleaseStatement::kServerName))) {
    // Before the version files: a host never shows the new version with the old statement.
    platform::MoveFile(out + std::string(update::ReleaseStatement::kServerName),
                       out + kRetiredStatement);
    summary.statementRemoved = true;
  }
  platform::WriteFileAtomically(out + "updatever.version", summary.version);
  // The manifest before the version that announces it: a client that sees the new version
  // always finds its manifest and files in place.
  platform::WriteFileAtomically(out + "dllfiles.txt", manifest);
  platform::WriteFileAtomically(out + "updatever.txt", summary.version + "\n");
  if (!options.appPackageDir.empty()) WriteAppPackage(out, entries, options.appPackageDir);
  if (release) {
    ReleaseInfo info;
    info.id = options.release;
    info.version = summary.version;
    info.serial = summary.serial;
    info.product = summary.product;
    info.agent = summary.agent;
    info.published = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    info.files = summary.files;
    info.bytes = summary.bytes;
    try {
      draft->Commit(info);
    } catch (const std::runtime_error& e) {
      throw PublishError(e.what());
    }
    summary.release = options.release;
    summary.releaseFolder = tree->FolderOf(options.release).string();
  }
  return summary;
}

}  // namespace hotlaunch::tools
