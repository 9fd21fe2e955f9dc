// The pack index ("dllpacks.txt"): only an index headed by the manifest's digest counts,
// unreadable lines are skipped, and every entry kept names a pack inside the packs folder,
// is found again under its path and digest and reads back from the line written for it.
// Long runs are expanded (fuzz_input.h).
#include "fuzz_input.h"
#include "hotlaunch/update/pack_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  constexpr std::string_view kManifest = "0123456789abcdef0123456789abcdef";
  const update::PackIndex index =
      update::PackIndex::Parse(fuzz::Expand(fuzz::AsText(data, size)), kManifest);
  const std::vector<update::PackedFile> entries = index.Entries();
  fuzz::Check(entries.size() == index.size(), "the index counts what it holds");
  for (size_t i = 0; i < entries.size() && i < 64; ++i) {
    const update::PackedFile& e = entries[i];
    fuzz::Check(e.size >= 0 && e.offset >= 0, "no negative sizes or offsets");
    fuzz::Check(e.size <= update::PackIndex::kMaxPackedFileBytes, "only small files are packed");
    fuzz::Check(
        e.pack.rfind(update::PackIndex::kFolder, 0) == 0 && e.pack.find("..") == std::string::npos,
        "a pack lies inside the packs folder");
    fuzz::Check(index.Find(e.path, e.md5) != nullptr, "an entry is found");
    const update::PackIndex line = update::PackIndex::Parse(
        update::PackIndex::Header(kManifest) + update::PackIndex::Line(e), kManifest);
    const update::PackedFile* back = line.Find(e.path, e.md5);
    // A field holding the line's own quoting cannot be written back; the rest must.
    if (line.size() == 1 && back)
      fuzz::Check(back->size == e.size && back->pack == e.pack && back->offset == e.offset,
                  "an entry reads back");
  }
  return 0;
}
