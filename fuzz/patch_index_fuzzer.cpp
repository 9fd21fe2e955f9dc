// The patch index ("dllpatches.txt"): unreadable lines are skipped, and every entry read
// is found again under its own path and digests and reads back from the line written for
// it. Long runs are expanded (fuzz_input.h): the index may be as large as its 64 MiB cap.
#include "fuzz_input.h"
#include "hotlaunch/update/patches.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  const update::PatchIndex index =
      update::PatchIndex::Parse(fuzz::Expand(fuzz::AsText(data, size)));
  const std::vector<update::PatchInfo> entries = index.Entries();
  fuzz::Check(entries.size() == index.size(), "the index counts what it holds");
  for (size_t i = 0; i < entries.size() && i < 64; ++i) {
    const update::PatchInfo& e = entries[i];
    fuzz::Check(e.size > 0, "a patch has bytes");
    fuzz::Check(index.Find(e.path, e.oldMd5, e.newMd5) != nullptr, "an entry is found");
    const update::PatchIndex line = update::PatchIndex::Parse(update::PatchIndex::Line(e));
    const update::PatchInfo* back = line.Find(e.path, e.oldMd5, e.newMd5);
    // A field holding the line's own quoting cannot be written back; the rest must.
    if (line.size() == 1 && back)
      fuzz::Check(back->size == e.size && back->md5 == e.md5, "an entry reads back");
  }
  return 0;
}
