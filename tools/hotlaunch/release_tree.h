#pragma once
// Immutable release trees: each release in a folder of its own under the content root,
//   ROOT/releases/ID/StreamingAssets/…   the content tree the launcher fetches
//   ROOT/releases/ID/release.json        what the release is (id, version, serial, …)
// with every file stored once by SHA-256 in ROOT/releases/.files/ and linked into the
// releases that hold it (copied where the file system cannot link). A release folder is
// written beside its place and renamed into it when whole, and never written again: a
// device pointed at a release always finds exactly the bytes it was published with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hotlaunch::tools {

// What ROOT/releases/ID/release.json says.
struct ReleaseInfo {
  std::string id;
  std::string version;  // the version line of its updatever.txt
  int64_t serial = 0;   // of its signed statement; 0 when unsigned
  std::string product, agent;
  int64_t published = 0;  // seconds since 1970 UTC
  int files = 0;
  int64_t bytes = 0;
  std::string from;  // the release it was copied from (a re-signed rollback); empty otherwise

  std::string ToJson() const;
  // std::runtime_error naming what is wrong.
  static ReleaseInfo Parse(const std::string& text);
};

// Why `id` cannot name a release; empty when it can. Ids are 1 to 64 letters, digits,
// ".", "_" and "-", not starting with "." or "-", so that they stand in a path and an
// address as they are.
std::string ReleaseIdRefusal(const std::string& id);

class ReleaseTree {
 public:
  static constexpr const char* kFolder = "releases";
  static constexpr const char* kStore = ".files";
  static constexpr const char* kInfo = "release.json";

  // `contentRoot` is the publish --out folder; the releases live in its "releases/".
  explicit ReleaseTree(const std::filesystem::path& contentRoot);

  std::filesystem::path Folder() const { return releases_; }
  std::filesystem::path FolderOf(const std::string& id) const { return releases_ / id; }
  // ROOT/releases/ID/StreamingAssets/
  std::string ContentOf(const std::string& id) const;
  bool Exists(const std::string& id) const;
  // Every release's info, oldest serial and publishing time first; a folder without a
  // readable release.json is skipped (a half-written one is never renamed into place).
  std::vector<ReleaseInfo> List() const;
  std::optional<ReleaseInfo> Find(const std::string& id) const;

  // A new release being written: its files go into Content(); Commit renames it into
  // place. Destroyed uncommitted, it leaves nothing behind.
  class Draft {
   public:
    Draft(const ReleaseTree& tree, const std::string& id);
    ~Draft();
    Draft(const Draft&) = delete;
    Draft& operator=(const Draft&) = delete;
    // The StreamingAssets folder being written, ending in "/".
    std::string Content() const;
    // Puts the file `source` (whose SHA-256 is `sha256`) at `relativePath` of the content:
    // stored once in the store, linked from there.
    void Place(const std::filesystem::path& source, const std::string& sha256,
               const std::string& relativePath);
    void Commit(const ReleaseInfo& info);

   private:
    const ReleaseTree& tree_;
    std::string id_;
    std::filesystem::path staging_;
    bool committed_ = false;
  };

 private:
  std::filesystem::path releases_;
};

}  // namespace hotlaunch::tools
