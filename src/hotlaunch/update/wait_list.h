#pragma once
// The plan of a pass: for each entry of the server's manifest, whether it is fetched and,
// if it is, what it must be, whether a patch can make it from what storage holds and
// whether a pack holds it. It is
// decided from the manifests, the temporary list and the storage-path rules, reading back
// only the staged files the list vouches for; nothing here needs a host, a request or a
// frame.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/pack_index.h"
#include "hotlaunch/update/patches.h"
#include "hotlaunch/update/res_info.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

class WaitList {
 public:
  enum class Verdict {
    OutsideStorage,  // the path leaves the storage folder: skipped
    Reserved,        // the path clashes with a file of the launcher's: skipped
    Unchanged,       // the recorded release (or the package) holds it already
    Staged,          // an earlier pass staged it, and its bytes check out
    Fetch,           // it goes on the wait list
  };
  // What the plan is made from; the maps must outlive it.
  struct Sources {
    const ResMap& local;                  // the recorded release's manifest, or the package's
    const ResMap& temp;                   // the temporary list: what earlier passes staged
    const PatchIndex* patches = nullptr;  // the server's, when patches are on
    const PackIndex* packs = nullptr;     // the server's, when packs are on
    // With signing on, what the accepted statement says of a path (a SignedFile without a
    // digest for a path it does not list); empty when releases are not signed.
    std::function<std::optional<SignedFile>(std::string_view path)> signedEntry = {};
  };

  // The temporary list's digest that older launchers wrote for a file they were about to
  // replace in place: the local manifest does not vouch for such a file.
  static constexpr std::string_view kReplacingMark = "-";

  WaitList(platform::FileSystem& files, StateFiles storage, Sources sources)
      : files_(files), storage_(std::move(storage)), sources_(std::move(sources)) {}

  // Decides for `entry`, logging why a file is skipped or fetched again; `bytesRead` grows
  // by what was read back.
  Verdict Decide(const ResInfo& entry, int64_t& bytesRead) const;
  // What the file of `entry` must be.
  Expected ExpectedOf(const ResInfo& entry) const;
  // With signing on, why the statement refuses `entry` before it is fetched (not listed,
  // or listed with another size); empty when it may be fetched.
  std::string Refusal(const ResInfo& entry) const;
  // The patch from what storage holds at the entry's path (the recorded release's copy) to
  // the entry, if the index offers one.
  const PatchInfo* PatchFor(const ResInfo& entry) const;
  // Where a pack holds the entry's bytes, if the index says so with the manifest's digest
  // and size (what the index says is still only a hint: the bytes are checked as always).
  // None for an entry the statement refuses, which is refused alone.
  const PackedFile* PackedAt(const ResInfo& entry) const;
  bool HasPacks() const { return sources_.packs != nullptr; }

 private:
  platform::FileSystem& files_;
  StateFiles storage_;
  Sources sources_;
};

}  // namespace hotlaunch::update
