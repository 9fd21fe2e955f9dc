#pragma once
// The content pipeline: turns a source tree into the content tree a static host serves to
// the update pass — every file at its manifest path, the manifest "dllfiles.txt", the
// version file "updatever.txt", and the web-build files.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotlaunch::tools {

struct PublishOptions {
  std::string sourceDir{};  // content files published as they are (optional with gameDir)
  std::string gameDir{};    // a game source tree whose bundles are built (game_bundles.h)
  std::string outDir{};
  std::string appPackageDir{};  // when set, also the packaged assets an app ships with
  std::string aesKey{};         // the cipher pair; empty takes the build's own
  std::string aesIv{};
  // Keep the last this many releases' files in the side folder "patchbase/" and write, for
  // each changed file one of them holds, a patch from that old copy (0: no patches).
  int patchesFrom = 0;
  int patchLevel = 9;  // zstd level of the patches
  // Also write packs of the small files and their index (tools/hotlaunch/packs.h).
  bool packs = false;
  // Private key files (PEM, Ed25519): when given, a signed release statement goes beside
  // the version file, with one signature per key.
  std::vector<std::string> signKeyFiles{};
  std::optional<double> expiresInDays{};  // the statement's expiry; absent: none
  // What the signed release is for: the game (the ProductID of its builds' record) and,
  // for a tree that serves one agent's builds, that AgentName. Kept in the tree: empty
  // takes the previous statement's.
  std::string product{};
  std::string agent{};
  // Publish unsigned into a tree that holds a signed statement, which is then removed: the
  // tree is unsigned from now on. Without it such a publish is refused.
  bool unsignedFromNow = false;
  // When set, the release goes into a folder of its own, releases/ID/ under outDir
  // (release_tree.h), which must not exist yet.
  std::string release{};
};

struct PublishSummary {
  int files = 0;
  int64_t bytes = 0;
  int changed = 0;  // files new or different since the previous publish
  int added = 0;    // of them, files the previous manifest did not list
  int removed = 0;  // files the previous manifest listed and this one does not
  bool manifestChanged = false;
  std::string version;
  int patches = 0;  // patches listed in the patch index
  int64_t patchBytes = 0;
  int packs = 0;  // packs written, and the files they hold
  int packedFiles = 0;
  int64_t serial = 0;             // of the signed statement; 0 when unsigned
  bool statementRemoved = false;  // the tree's statement went (unsignedFromNow)
  std::string product, agent;     // what it is for
  std::vector<std::string> keyIds;
  std::string release, releaseFolder;  // with PublishOptions::release
};

// Every reason the source tree cannot be published, one per line.
class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `progress(done, total)` is called now and then on long runs.
PublishSummary Publish(const PublishOptions& options,
                       const std::function<void(int, int)>& progress = nullptr);

// Why a relative path cannot be a content file; empty when it can.
std::string RefusalOf(const std::string& relativePath);

}  // namespace hotlaunch::tools
