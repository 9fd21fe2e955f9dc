#pragma once
// The three bundles the game start reads ("aot.unity3d", "hotfix.unity3d" and
// "xhotfix/base.unity3d"), gathered from storage where it holds them, from the app package
// otherwise. What storage holds at their paths is always the release "ver.txt" records (a
// pass stages a new release and switches to it whole), and with signing on a bundle runs
// only when it is what that release's statement signs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/task.h"
#include "hotlaunch/update/release_statement.h"

namespace hotlaunch::update {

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
  // On the main thread, once the bundle's bytes are gathered, or (`form` absent) when the
  // bundle could not be read and has no entry.
  virtual void Gathered(const std::string& name, const std::optional<Form>& form) = 0;
};

// Where a bundle is read from: the address the launcher gives for it (with "file://" in
// front of a local path), and the local path behind it when there is one.
struct BundleSource {
  std::string address;
  std::optional<std::string> localPath;
};

// Where the bundles lie: storage first, then the package.
struct BundleRoots {
  platform::FileSystem& files;
  std::string storage;  // ends in "/"
  std::string package;  // the packaged assets, without the trailing "/"

  // `storage` + asset when that file exists, else the packaged location.
  BundleSource SourceOf(const std::string& asset) const;
};

class BundleGathering {
 public:
  // `keys` must outlive it; `preparer` (may be null) works on each bundle off the main
  // thread once it is read.
  BundleGathering(BundleRoots roots, const ReleaseKeys& keys, BundlePreparer* preparer)
      : roots_(std::move(roots)), keys_(keys), preparer_(preparer) {}

  // Reads the three bundles into `into` (replacing earlier values); those that may not run
  // are left out and named in `refused`.
  platform::Task<void> Gather(std::map<std::string, std::string>& into,
                              std::vector<std::string>& refused);
  // The statement of the version "ver.txt" records, signature checked; absent, with the
  // reason in `why`, when there is none that can be trusted.
  platform::Task<std::optional<ReleaseStatement>> RecordedStatement(std::string& why) const;

 private:
  // With signing on, bytes from storage must match the recorded statement, and so must
  // packaged ones it lists.
  bool MayRun(const std::string& name, const std::string& bytes, bool fromStorage,
              const std::optional<ReleaseStatement>& recorded, const std::string& why) const;

  BundleRoots roots_;
  const ReleaseKeys& keys_;
  BundlePreparer* preparer_;
};

}  // namespace hotlaunch::update
