#include "hotlaunch/update/wait_list.h"

#include <algorithm>

#include "hotlaunch/platform/log.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/storage_paths.h"

namespace hotlaunch::update {

WaitList::Verdict WaitList::Decide(const ResInfo& entry, int64_t& bytesRead) const {
  const std::string_view path = entry.md5Path;
  if (!IsStoragePath(path)) {
    platform::LogWarning("manifest path outside the storage directory, skipped: " +
                         std::string(path));
    return Verdict::OutsideStorage;
  }
  if (std::string_view why = ReservedNameReason(path); !why.empty()) {
    platform::LogWarning("manifest entry " + std::string(path) + " skipped: " + std::string(why));
    return Verdict::Reserved;
  }
  // The temporary list records what an unfinished pass staged; it was not synced line by
  // line, so a staged file is taken only when its bytes match.
  const ResInfo* recorded = sources_.temp.Find(path);
  if (recorded && recorded->md5 == entry.md5) {
    const std::string staged = storage_.PathOf(ReleaseSwitch::StagedPathOf(path));
    bytesRead += std::max<int64_t>(files_.FileLength(staged), 0);
    if (Verify(files_, staged, ExpectedOf(entry)).empty()) return Verdict::Staged;
    platform::LogWarning("recorded as fetched but not on disk, fetched again: " +
                         std::string(path));
    return Verdict::Fetch;
  }
  // A pass never writes a final path, so the recorded release's manifest vouches for what
  // is there; but for a "-" line of an older launcher.
  const ResInfo* local = sources_.local.Find(path);
  const bool touched = recorded && recorded->md5 == kReplacingMark;
  if (local && local->md5 == entry.md5 && !touched) return Verdict::Unchanged;
  return Verdict::Fetch;
}

Expected WaitList::ExpectedOf(const ResInfo& entry) const {
  Expected expected{entry.md5.str(), std::nullopt};
  if (sources_.signedEntry) expected.signedAs = sources_.signedEntry(entry.md5Path);
  return expected;
}

std::string WaitList::Refusal(const ResInfo& entry) const {
  const std::optional<SignedFile> signedAs = ExpectedOf(entry).signedAs;
  if (!signedAs) return {};
  if (signedAs->sha256.empty()) return "is not in the release statement";
  if (signedAs->size != entry.size)
    return "is listed with " + std::to_string(entry.size) + " bytes, its release statement says " +
           std::to_string(signedAs->size);
  return {};
}

const PatchInfo* WaitList::PatchFor(const ResInfo& entry) const {
  if (!sources_.patches || entry.size <= 0) return nullptr;
  // The reference is the recorded release's copy at the final path.
  const ResInfo* touched = sources_.temp.Find(entry.md5Path);
  if (touched && touched->md5 == kReplacingMark) return nullptr;
  const ResInfo* held = sources_.local.Find(entry.md5Path);
  if (!held) return nullptr;
  if (files_.FileLength(storage_.PathOf(entry.md5Path)) <= 0)
    return nullptr;  // the package holds it, or nothing does
  return sources_.patches->Find(entry.md5Path, held->md5, entry.md5);
}

const PackedFile* WaitList::PackedAt(const ResInfo& entry) const {
  if (!sources_.packs || entry.size <= 0) return nullptr;
  const PackedFile* packed = sources_.packs->Find(entry.md5Path, entry.md5);
  if (!packed || packed->size != entry.size || !Refusal(entry).empty()) return nullptr;
  return packed;
}

}  // namespace hotlaunch::update
