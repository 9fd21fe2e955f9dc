// Packs: what publish writes (every small file's bytes where the index says, in manifest
// order; large files stay single; stale packs go) and what the launcher reads of an index
// (only its release's, and no line that would lead outside the packs or past a size).
#include <gtest/gtest.h>

#include <filesystem>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/update/pack_index.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

namespace fs = std::filesystem;
using test::Content;
using test::ReadText;

// Yields an empty list when the packs folder is absent, so it can still be called after a publish
// that removed it. The iterator gives no fixed order, so callers may count or visit the paths but
// not rely on their sequence.
std::vector<fs::path> PackFiles(const fs::path& tree) {
  std::vector<fs::path> packs;
  if (fs::is_directory(tree / "packs"))
    for (const auto& e : fs::directory_iterator(tree / "packs")) packs.push_back(e.path());
  return packs;
}

// Publishes three times into one output tree: with packs, with packs after a change, then without.
// The order matters, as the later checks look for what the earlier publish left behind.
TEST(PackIndexTest, PublishPacksEverySmallFileWhereTheIndexSays) {
  Content c;
  for (int i = 0; i < 300; ++i)
    c.Set("s/" + std::to_string(i) + ".bin", std::string(20'000 + i, static_cast<char>(i)));
  // One byte over the limit, so this file must stay single; it is left out of the 300 counted
  // below.
  c.Set("big.bin", std::string(PackIndex::kMaxPackedFileBytes + 1, 'B'));
  tools::PublishSummary s =
      tools::Publish({.sourceDir = c.source.string(), .outDir = c.tree.string(), .packs = true});
  EXPECT_EQ(s.packedFiles, 300);
  EXPECT_GE(s.packs, 2) << "6 MB of small files make more than one pack of 4 MiB";
  const PackIndex index = PackIndex::Parse(ReadText(c.tree / "dllpacks.txt"), s.version);
  ASSERT_EQ(index.size(), 300u);
  EXPECT_EQ(index.Find("big.bin", c.Md5Of("big.bin")), nullptr);
  std::string lastPack;
  int64_t lastEnd = 0;
  for (const auto& [path, bytes] : c.files) {  // in manifest order (by path)
    if (path == "big.bin") continue;
    // The lookup needs path and digest to agree, so an entry made for other bytes under the same
    // path is not used.
    const PackedFile* f = index.Find(path, c.Md5Of(path));
    ASSERT_NE(f, nullptr) << path;
    const std::string pack = ReadText(c.tree / f->pack);
    // Must stop the test here: substr below throws when the offset is past the end and silently
    // shortens a slice that runs over it.
    ASSERT_LE(f->offset + f->size, static_cast<int64_t>(pack.size())) << path;
    EXPECT_EQ(platform::Md5Hex(std::string_view(pack).substr(f->offset, f->size)), f->md5);
    EXPECT_EQ(index.Find(path, std::string(32, '0')), nullptr) << "another digest";
    // Offsets are compared only within one pack. s/0.bin has 20,000 bytes, so s/1.bin in the same
    // pack must start exactly 20,000 after it, with no gap or overlap.
    if (f->pack == lastPack) {
      EXPECT_EQ(f->offset, lastEnd) << "in manifest order";
    }
    lastPack = f->pack;
    lastEnd = f->offset + f->size;
  }
  // A new release names its packs anew and takes the old ones away; without packs, the
  // index and every pack go.
  const std::vector<fs::path> first = PackFiles(c.tree);
  c.Set("s/0.bin", "changed");
  s = tools::Publish({.sourceDir = c.source.string(), .outDir = c.tree.string(), .packs = true});
  for (const fs::path& old : first) EXPECT_FALSE(fs::exists(old)) << old;
  // Equal counts show that nothing but the packs just written is left in the folder.
  EXPECT_EQ(PackFiles(c.tree).size(), static_cast<size_t>(s.packs));
  tools::Publish({.sourceDir = c.source.string(), .outDir = c.tree.string()});
  EXPECT_FALSE(fs::exists(c.tree / "dllpacks.txt"));
  EXPECT_TRUE(PackFiles(c.tree).empty());
}

TEST(PackIndexTest, AnIndexOfAnotherReleaseOrALyingLineIsNotTaken) {
  // Serves as both the release's version and the file's digest, so each case can spoil one thing
  // and leave the rest valid.
  const std::string md5(32, 'a');
  // The fields are path, digest, size, pack and offset.
  const std::string good = "{'a.bin','" + md5 + "','10','packs/x-0000.pack','0'}\n";
  struct Case {
    const char* name;
    std::string text;
    size_t entries;
  } const cases[] = {
      {"its release", PackIndex::Header(md5) + good, 1},
      {"letter case of the digest", PackIndex::Header(std::string(32, 'A')) + good, 1},
      {"another release", PackIndex::Header(std::string(32, 'b')) + good, 0},
      {"no header", good, 0},
      {"a pack outside the packs folder",
       PackIndex::Header(md5) + "{'a.bin','" + md5 + "','10','../dllfiles.txt','0'}\n", 0},
      {"a pack below another folder",
       PackIndex::Header(md5) + "{'a.bin','" + md5 + "','10','packs/../x.pack','0'}\n", 0},
      {"a negative offset",
       PackIndex::Header(md5) + "{'a.bin','" + md5 + "','10','packs/x','-1'}\n", 0},
      {"a size past the packed files' cap",
       PackIndex::Header(md5) + "{'a.bin','" + md5 + "','300000','packs/x','0'}\n", 0},
      {"a number that overflows",
       PackIndex::Header(md5) + "{'a.bin','" + md5 + "','10','packs/x','99999999999'}\n", 0},
      {"torn and garbled lines around a good one",
       PackIndex::Header(md5) + "{'b.bin','" + md5 + "','1\n\x01\x02\n" + good + "{'c.bin'", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A header that doesn't match costs the whole index, a bad line only itself. The offset
    // 99999999999 is refused although 64 bits could hold it.
    EXPECT_EQ(PackIndex::Parse(k.text, md5).size(), k.entries);
  }
  // The same text gives one entry in the first case, so only the release asked for makes the
  // difference.
  EXPECT_EQ(PackIndex::Parse(PackIndex::Header(md5) + good, "").size(), 0u);
}

}  // namespace
}  // namespace hotlaunch::update
